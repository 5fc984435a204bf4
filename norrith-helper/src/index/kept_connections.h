// The watch thread's connections to account indexes, kept open while changes
// keep coming, with the statements change application runs prepared once on
// each: opening one (the index folder's checks, the database, its log and
// shared memory) takes a dozen system calls, paid once per burst rather
// than per change. A connection is only ever used while the database
// file at its path is still the one it has open, and is checkpointed and
// closed after a few idle seconds.
#pragma once

#include "index/db.h"
#include "index/entry.h"
#include "index/indexer.h"
#include "index/repair_marks.h"
#include "json.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norrith {

struct Config;

// A kept connection idle this long is closed: long enough to carry a burst
// whose windows arrive a few hundred milliseconds apart (and the changes of
// someone saving every second or two) on one connection, short enough that a
// quiet index does not keep its files open and its write-ahead log on disk
// (closing the last connection folds the log into the database and removes it).
inline constexpr std::chrono::seconds kKeptIdle{3};

// One account's index as the watcher uses it: its statements prepared once,
// and every read and write of change application as a typed call. Closed
// (`is_open` false) when the index is missing (no error) or cannot be used
// (`error` says why).
class KeptConnection {
 public:
  using Clock = std::chrono::steady_clock;

  bool is_open() const { return index_.db != nullptr; }
  const std::string& error() const { return index_.error; }
  // Idle from now on: the connection is closed `kKeptIdle` after its last use.
  void mark_used() { last_used_ = Clock::now(); }

  // One write transaction at a time, holding the write lock from its start:
  // false when another writer held it past the busy timeout.
  bool begin_write();
  // False when the commit failed (then `reason` says why and nothing of the
  // transaction is in the index).
  bool commit(std::string& reason);
  void rollback();
  // SQLite's message of the last failure, read before a rollback replaces it.
  std::string failure() const;

  // Inside a write transaction; false when a statement failed.
  bool write_entry(const FileEntry& entry, std::string_view meta_modified);
  bool remove_entry(std::string_view path);

  // Whether the path has a stamp.
  bool has_stamp(std::string_view path);
  // True when the path is stored with these times.
  bool stored_with_times(std::string_view path, std::string_view modified, std::string_view meta_modified);
  // Appends the stamped paths below the folder (not the folder itself) to
  // `paths`; false when the statement failed.
  bool stamped_below(std::string_view folder, std::vector<std::string>& paths);

  // Brings the path in line with the disk with the refresh's walk (see
  // refresh_path), on this connection.
  PathWalk walk(const Config& config, const std::string& storage_root, std::string_view raw_path,
                WalkChanges& changes, std::string& error);

  // Reads stored entries as published, all in one read snapshot while it lives.
  class ReadBack {
   public:
    explicit ReadBack(KeptConnection& kept);
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;
    ~ReadBack();
    // The stored entry of the path as a file entry object with all twelve
    // keys; false, leaving `entry` alone, when none is stored.
    bool entry(std::string_view path, Json& entry);

   private:
    KeptConnection& kept_;
    bool snapshot_ = false;
  };

 private:
  friend class KeptConnections;

  // True when the file at the database path is the one the connection has open.
  static bool is_current(const KeptConnection& kept);
  static void close(KeptConnection& kept, bool fold_log);
  static std::string prepare(KeptConnection& kept);
  static void open_and_prepare(KeptConnection& kept, const Config& config, const std::string& account_directory,
                               IndexOpening how);

  AccountIndex index_;  // declared first: its connection outlives the statements below
  IndexWriter writer_;
  Statement read_back_;     // the stored entry of a path, as published
  Statement stamp_exists_;  // whether a path has a stamp
  Statement stamp_times_;   // the stored times of a path's entry
  Statement list_below_;    // the stamped paths between two paths
  std::optional<FileIdentity> identity_;  // the database file the connection has open
  Clock::time_point last_used_;
};

class KeptConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // `marks`: where the paths whose change could not be written are marked
  // for the next refresh (the index store's; a set of its own by default).
  explicit KeptConnections(std::shared_ptr<RepairMarks> marks = std::make_shared<RepairMarks>())
      : marks_(std::move(marks)) {}
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;
  ~KeptConnections() { close_all(); }

  // The index of the account whose directory is `account_directory`: the
  // kept connection when the database file at its path is still the one it
  // has open, else the index opened anew with `how` (replacing whatever was
  // kept). A connection found stale is closed without touching the files now
  // at its path. The answer stays valid until the next call on this object.
  KeptConnection& use(const Config& config, const std::string& account_directory, IndexOpening how);

  // Opens the index anew with `how`, replacing whatever was kept.
  KeptConnection& reopen(const Config& config, const std::string& account_directory, IndexOpening how);

  // Forgets the account's connection (its root is gone), closing it without a checkpoint.
  void drop(const std::string& account_directory);

  // Closes the connections unused for `kKeptIdle` at `now`; the last
  // connection to a database folds its log in and removes it on closing.
  void close_idle(Clock::time_point now);

  void close_all();

  // Whether a connection to the account's index is held open now.
  bool holds(const std::string& account_directory) const;

  RepairMarks& repair_marks() { return *marks_; }

 private:
  std::shared_ptr<RepairMarks> marks_;
  std::map<std::string, KeptConnection> kept_;  // by account directory
};

}  // namespace norrith
