// Kept connections: a small map by account directory; each use costs one
// stat of the database path to make sure the file is still the one open.
// The statements of change application are stepped here.
#include "index/kept_connections.h"

#include "obfuscate.h"

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace norrith {

namespace {

// Through the stamp's row id: matching `path` in the full-text table itself
// would scan every row.
constexpr auto kReadBack = hide(
    "SELECT path, name, extension, is_directory, size, date_modified, date_created, acl, access_key, "
    "content_keywords, parent_path, locks FROM files "
    "WHERE rowid = (SELECT row_id FROM file_stamps WHERE path = ?1) AND path = ?1 LIMIT 1;");
constexpr auto kStampExists = hide("SELECT 1 FROM file_stamps WHERE path = ?1;");
constexpr auto kStampTimes = hide("SELECT date_modified, meta_modified FROM file_stamps WHERE path = ?1;");
constexpr auto kListBelow = hide("SELECT path FROM file_stamps WHERE path > ?1 AND path < ?2;");

// Closing a connection checkpoints and syncs the database when it is the
// last one, and then removes the log by its name. A kept connection does
// that only when it is closed while its file is still the one at its path
// (see KeptConnection::close). While it is kept, the automatic checkpoint every
// few hundred pages bounds the log: a checkpoint at the end of each window
// syncs twice per window, which for single changes a few hundred
// milliseconds apart cost about 5 ms of each one's way to the hub (measured).
constexpr int kCheckpointPages = 256;

// The text of a column of the current row; empty when NULL.
std::string_view text_of(sqlite3_stmt* statement, int column) {
  const unsigned char* value = sqlite3_column_text(statement, column);
  return value == nullptr ? std::string_view()
                          : std::string_view(reinterpret_cast<const char*>(value),
                                             static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Makes a kept statement ready for its next use.
void done_with(sqlite3_stmt* statement) {
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

}  // namespace

// True when the file at the database path is the one the connection has
// open: an index deleted, moved aside as damaged or made anew since then is
// another file, and writing to the old one would lose the changes.
bool KeptConnection::is_current(const KeptConnection& kept) {
  return kept.index_.db && kept.identity_ && identity_at(kept.index_.database_path) == kept.identity_;
}

// Finalises the statements, then closes. `fold_log`: the file is still the
// one at its path, so the close may checkpoint and remove the log by name
// (a stale connection would remove the log of the file now there).
void KeptConnection::close(KeptConnection& kept, bool fold_log) {
  kept.writer_ = IndexWriter{};
  kept.read_back_.reset();
  kept.stamp_exists_.reset();
  kept.stamp_times_.reset();
  kept.list_below_.reset();
  if (kept.index_.db && fold_log) sqlite3_db_config(kept.index_.db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  kept.index_ = AccountIndex{};
  kept.identity_.reset();
}

// Prepares the change statements; "" when every one is ready, else SQLite's
// reason. A connection whose statements did not all prepare must never be
// kept: every later write on it would fail without an error of SQLite's.
std::string KeptConnection::prepare(KeptConnection& kept) {
  sqlite3* db = kept.index_.db.get();
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_autocheckpoint(db, kCheckpointPages);
  std::string failure;
  auto prepare = [&](std::string_view text) {
    Statement statement = prepare_statement(db, text);
    if (!statement && failure.empty()) failure = sqlite3_errmsg(db);
    return statement;
  };
  kept.writer_ = make_index_writer(db);
  if (!kept.writer_.complete() && failure.empty()) failure = sqlite3_errmsg(db);
  kept.read_back_ = prepare(reveal(kReadBack));
  kept.stamp_exists_ = prepare(reveal(kStampExists));
  kept.stamp_times_ = prepare(reveal(kStampTimes));
  kept.list_below_ = prepare(reveal(kListBelow));
  kept.identity_ = database_identity(kept.index_);
  return failure;
}

// Opens the index and prepares its statements. A database that exists but
// lacks this helper's tables is one whose first indexing has made the file
// and not yet committed its schema (or a file left empty by a crash):
// opened to prepare it, which waits for that writer's lock and then finds,
// or makes, the complete schema, as the refresh does.
void KeptConnection::open_and_prepare(KeptConnection& kept, const Config& config,
                                      const std::string& account_directory, IndexOpening how) {
  kept.index_ = open_account_db(config, account_directory, how);
  if (!kept.index_.db) return;
  std::string failure = prepare(kept);
  if (failure.empty()) return;
  if (how == IndexOpening::Existing) {
    close(kept, false);
    kept.index_ = open_account_db(config, account_directory, IndexOpening::Prepare);
    if (!kept.index_.db) return;
    failure = prepare(kept);
    if (failure.empty()) return;
  }
  close(kept, false);
  kept.index_.error = "cannot prepare its statements: " + failure;
}

bool KeptConnection::begin_write() { return norrith::begin_write(index_.db.get()); }

bool KeptConnection::commit(std::string& reason) { return norrith::commit(index_.db.get(), &reason); }

void KeptConnection::rollback() { norrith::rollback(index_.db.get()); }

std::string KeptConnection::failure() const { return sqlite3_errmsg(index_.db.get()); }

bool KeptConnection::write_entry(const FileEntry& entry, std::string_view meta_modified) {
  return norrith::write_entry(writer_, entry, meta_modified);
}

bool KeptConnection::remove_entry(std::string_view path) { return norrith::remove_entry(writer_, path); }

bool KeptConnection::has_stamp(std::string_view path) {
  sqlite3_stmt* statement = stamp_exists_.get();
  if (statement == nullptr) return false;
  bind_text(statement, 1, path);
  const bool found = sqlite3_step(statement) == SQLITE_ROW;
  done_with(statement);
  return found;
}

bool KeptConnection::stored_with_times(std::string_view path, std::string_view modified,
                                       std::string_view meta_modified) {
  sqlite3_stmt* statement = stamp_times_.get();
  if (statement == nullptr) return false;
  bind_text(statement, 1, path);
  const bool same = sqlite3_step(statement) == SQLITE_ROW && text_of(statement, 0) == modified &&
                    text_of(statement, 1) == meta_modified;
  done_with(statement);
  return same;
}

// Paths below "p" are those from "p/" up to, not including, "p0" ('0'
// follows '/'): one range of the stamps' primary key.
bool KeptConnection::stamped_below(std::string_view folder, std::vector<std::string>& paths) {
  sqlite3_stmt* statement = list_below_.get();
  if (statement == nullptr) return false;
  // Bound without a copy: both bounds live until the statement is reset.
  const std::string from = std::string(folder) + '/';
  const std::string to = std::string(folder) + '0';
  bind_text(statement, 1, from);
  bind_text(statement, 2, to);
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (sqlite3_column_text(statement, 0) != nullptr) paths.emplace_back(text_of(statement, 0));
  }
  done_with(statement);
  return rc == SQLITE_DONE;
}

PathWalk KeptConnection::walk(const Config& config, const std::string& storage_root, std::string_view raw_path,
                              WalkChanges& changes, std::string& error) {
  return refresh_path(config, index_.db.get(), storage_root, raw_path, changes, error);
}

// A read transaction: every read back sees the index as one commit left it.
KeptConnection::ReadBack::ReadBack(KeptConnection& kept) : kept_(kept) {
  snapshot_ = kept_.read_back_ && sqlite3_exec(kept_.index_.db.get(), "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
}

KeptConnection::ReadBack::~ReadBack() {
  if (snapshot_) sqlite3_exec(kept_.index_.db.get(), "COMMIT;", nullptr, nullptr, nullptr);
}

bool KeptConnection::ReadBack::entry(std::string_view path, Json& entry) {
  sqlite3_stmt* statement = kept_.read_back_.get();
  if (statement == nullptr) return false;
  bind_text(statement, 1, path);
  const bool found = sqlite3_step(statement) == SQLITE_ROW;
  if (found) entry = entry_object_from_row(statement, true);
  done_with(statement);
  return found;
}

KeptConnection& KeptConnections::use(const Config& config, const std::string& account_directory, IndexOpening how) {
  auto found = kept_.find(account_directory);
  if (found != kept_.end() && KeptConnection::is_current(found->second)) {
    found->second.last_used_ = Clock::now();
    return found->second;
  }
  return reopen(config, account_directory, how);
}

KeptConnection& KeptConnections::reopen(const Config& config, const std::string& account_directory,
                                        IndexOpening how) {
  KeptConnection& kept = kept_[account_directory];
  KeptConnection::close(kept, KeptConnection::is_current(kept));
  KeptConnection::open_and_prepare(kept, config, account_directory, how);
  kept.last_used_ = Clock::now();
  return kept;
}

void KeptConnections::drop(const std::string& account_directory) {
  auto found = kept_.find(account_directory);
  if (found == kept_.end()) return;
  KeptConnection::close(found->second, false);
  kept_.erase(found);
}

void KeptConnections::close_idle(Clock::time_point now) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (now - it->second.last_used_ < kKeptIdle) {
      ++it;
      continue;
    }
    KeptConnection::close(it->second, KeptConnection::is_current(it->second));
    it = kept_.erase(it);
  }
}

void KeptConnections::close_all() {
  for (auto& [directory, kept] : kept_) KeptConnection::close(kept, KeptConnection::is_current(kept));
  kept_.clear();
}

bool KeptConnections::holds(const std::string& account_directory) const {
  auto found = kept_.find(account_directory);
  return found != kept_.end() && found->second.index_.db != nullptr;
}

}  // namespace norrith
