// The watch thread's connections to account indexes, kept open while changes
// keep coming, with the statements change application runs prepared once on
// each. Opening a connection (the index folder's checks, the database, its
// log and shared memory) cost a dozen system calls per change before; now it
// is paid once per burst. A connection is only ever used while the database
// file at its path is still the one it has open, and is checkpointed and
// closed after a few idle seconds.
#pragma once

#include "index/db.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace norrith {

struct Config;

// A kept connection idle this long is closed: long enough to carry a burst
// whose windows arrive a few hundred milliseconds apart (and the changes of
// someone saving every second or two) on one connection, short enough that a
// quiet index does not keep its files open and its write-ahead log on disk
// (closing the last connection folds the log into the database and removes it).
inline constexpr std::chrono::seconds kKeptIdle{3};

// One account's index as the watcher uses it. `index.db` is empty when the
// index is missing (no error) or cannot be used (`index.error` says why).
struct KeptConnection {
  AccountIndex index;  // declared first: its connection outlives the statements below
  IndexWriter writer;
  Statement read_back;     // the stored entry of a path, as published
  Statement stamp_exists;  // whether a path has a stamp
  Statement stamp_times;   // the stored times of a path's entry
  Statement list_below;    // the stamped paths between two paths
  std::optional<FileIdentity> identity;  // the database file the connection has open
  std::chrono::steady_clock::time_point last_used;
};

class KeptConnections {
 public:
  using Clock = std::chrono::steady_clock;

  KeptConnections() = default;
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

 private:
  std::map<std::string, KeptConnection> kept_;  // by account directory
};

}  // namespace norrith
