// The index store: the door through which the commands reach the account
// indexes. It opens an account's index for a request (after its refresh)
// and answers the commands' queries, handing stored entries out as views
// (index/entry_row.h); the statement texts and the stepping stay here. Made
// once by the program, before the watcher, and handed to the dispatcher and
// the watcher. It holds the index's state that outlives a request: the
// stamps of the account refreshed last (let go while no request comes), the
// paths the watcher could not write, and the watch thread's connections.
#pragma once

#include "config.h"
#include "index/db.h"
#include "index/entry_row.h"
#include "index/kept_connections.h"
#include "index/kept_stamps.h"
#include "index/repair_marks.h"
#include "index/watch_sync.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norrith {

// One stored path as a pass over every stored path steps over it: a view,
// valid only until the pass moves on. Its time is read only when asked for.
class StoredPath {
 public:
  explicit StoredPath(sqlite3_stmt* row) : row_(row) {}
  std::string_view path() const;
  // The stored modification time; nothing when it cannot be read as text.
  std::optional<std::string_view> modified() const;

 private:
  sqlite3_stmt* row_;
};

using StoredPathVisitor = std::function<void(const StoredPath& stored)>;

// The connection a request read through, kept for the next request of the
// same account: a connection's first pass over the rows costs about a
// third more than its later ones. Used again only while the files at its
// path are the ones it has open: a database replaced at its path (a
// damaged one set aside, a successor put in place) is never read through
// a connection to the old one.
struct KeptReader {
  KeptReader() = default;
  KeptReader(KeptReader&& other) noexcept = default;
  KeptReader& operator=(KeptReader&& other) = delete;  // would close a connection unseen
  ~KeptReader();

  std::string database_path;
  FileIdentity identity{};                      // the file `db` has open
  std::optional<FileIdentity> log_identity;     // its write-ahead log when kept
  std::optional<FileIdentity> shared_identity;  // its shared-memory index when kept
  Connection db;
};


class IndexStore {
 public:
  IndexStore() = default;
  IndexStore(const IndexStore&) = delete;
  IndexStore& operator=(const IndexStore&) = delete;

  // Brings the account's index up to date, then opens it for reading: the
  // live watcher synchronises it when it can vouch for the account
  // (`request_refresh = auto`), else the account's tree is walked (with one
  // INFO line per account saying why, when the watcher runs). Holds no
  // connection when the account has no index or when it cannot be used safely
  // (then one ERROR line has named the account and the reason).
  AccountIndex open_account_index(const Config& config, std::string_view account);

  // Brings the account's index up to date by a walk of its tree (as
  // refresh_account), with the stamps the store keeps between refreshes.
  bool refresh(const Config& config, std::string_view account, WalkReport* report = nullptr);

  // The live watcher, asked before each request; none without a watcher.
  // Outlives the store's use.
  void set_watch_sync(WatchSync* sync) { sync_ = sync; }

  // True when the index has the column of whole-document words.
  bool has_document_text(const AccountIndex& index) const;

  // The entries matching a full-text expression, best match first (see
  // the statement), ties in path order; each row without "locks".
  void search(const AccountIndex& index, const std::string& expression, const EntryRowVisitor& visit) const;

  // Every stored path with its modification time, in one pass; rows whose
  // path cannot be read as text are left out.
  void stored_paths(const AccountIndex& index, const StoredPathVisitor& visit) const;

  // The entries (with "locks") of the given paths that the index holds, in
  // the index's order; at most a few hundred paths a call.
  void entries_by_path(const AccountIndex& index, const std::vector<std::string_view>& paths,
                       const EntryRowVisitor& visit) const;

  // Every entry, without "locks", in the order of the rows.
  void all_entries(const AccountIndex& index, const EntryRowVisitor& visit) const;

  // Takes back the index a request read through, once the request is done
  // with it: its connection is kept for the next request (see KeptReader).
  void done_reading(AccountIndex index);

  // How long after the last request what the store keeps between requests
  // (the stamps and connection of the account refreshed last, the connection
  // of the account read last) is let go; nothing when it keeps nothing.
  std::optional<std::chrono::steady_clock::duration> keeps_until_idle() const;

  // Lets go of what it keeps between requests (its connections close).
  void let_go_kept();

  // The stamps of the account refreshed last, with their connection.
  StampKeeper& kept_stamps() { return kept_stamps_; }

  // The paths the live watcher could not write, for the refreshes to write again.
  RepairMarks& repair_marks() { return *repair_marks_; }

  // The watch thread's kept connections, which mark what they cannot write
  // in this store's repair marks. The watch thread alone uses them, and
  // holds them for its whole life, which may end after the store's.
  std::shared_ptr<KeptConnections> watch_connections() const { return watch_connections_; }

 private:
  // True when the watcher has brought the account's index up to date.
  bool synchronised(const Config& config, std::string_view account, const std::string& storage_root);
  // Opens the account's index for reading, through the kept connection when
  // it still holds.
  AccountIndex open_for_reading(const Config& config, const std::string& account_directory);

  WatchSync* sync_ = nullptr;
  StampKeeper kept_stamps_;
  std::shared_ptr<RepairMarks> repair_marks_ = std::make_shared<RepairMarks>();
  std::shared_ptr<KeptConnections> watch_connections_ = std::make_shared<KeptConnections>(repair_marks_);
  // Per account, why its requests walk, as last logged; none while it is synchronised.
  std::map<std::string, std::string, std::less<>> walk_reasons_;
  std::optional<KeptReader> reader_;
  // The file the connection of the index last opened for reading has open,
  // when known; not known, its connection is not kept.
  std::optional<FileIdentity> reading_identity_;
};

// How long a request waits for the watcher to synchronise before it walks.
inline constexpr std::chrono::seconds kSyncBound{1};

}  // namespace norrith
