// Kept connections: a small map by account directory; each use costs one
// stat of the database path to make sure the file is still the one open.
#include "watcher/kept_connections.h"

#include "obfuscate.h"

#include <sqlite3.h>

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
// (see close_connection). While it is kept, the automatic checkpoint every
// few hundred pages bounds the log: a checkpoint at the end of each window
// syncs twice per window, which for single changes a few hundred
// milliseconds apart cost about 5 ms of each one's way to the hub (measured).
constexpr int kCheckpointPages = 256;

// True when the file at the database path is the one the connection has
// open: an index deleted, moved aside as damaged or made anew since then is
// another file, and writing to the old one would lose the changes.
bool is_current(const KeptConnection& kept) {
  return kept.index.db && kept.identity && identity_at(kept.index.database_path) == kept.identity;
}

// Finalises the statements, then closes. `fold_log`: the file is still the
// one at its path, so the close may checkpoint and remove the log by name
// (a stale connection would remove the log of the file now there).
void close_connection(KeptConnection& kept, bool fold_log) {
  kept.writer = IndexWriter{};
  kept.read_back.reset();
  kept.stamp_exists.reset();
  kept.stamp_times.reset();
  kept.list_below.reset();
  if (kept.index.db && fold_log) sqlite3_db_config(kept.index.db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  kept.index = AccountIndex{};
  kept.identity.reset();
}

// Prepares the change statements; "" when every one is ready, else SQLite's
// reason. A connection whose statements did not all prepare must never be
// kept: every later write on it would fail without an error of SQLite's.
std::string prepare_connection(KeptConnection& kept) {
  sqlite3* db = kept.index.db.get();
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_wal_autocheckpoint(db, kCheckpointPages);
  std::string failure;
  auto prepare = [&](std::string_view text) {
    Statement statement = prepare_statement(db, text);
    if (!statement && failure.empty()) failure = sqlite3_errmsg(db);
    return statement;
  };
  kept.writer = make_index_writer(db);
  if (!kept.writer.complete() && failure.empty()) failure = sqlite3_errmsg(db);
  kept.read_back = prepare(reveal(kReadBack));
  kept.stamp_exists = prepare(reveal(kStampExists));
  kept.stamp_times = prepare(reveal(kStampTimes));
  kept.list_below = prepare(reveal(kListBelow));
  kept.identity = database_identity(kept.index);
  return failure;
}

// Opens the index and prepares its statements. A database that exists but
// lacks this helper's tables is one whose first indexing has made the file
// and not yet committed its schema (or a file left empty by a crash):
// opened to prepare it, which waits for that writer's lock and then finds,
// or makes, the complete schema, as the refresh does.
void open_and_prepare(KeptConnection& kept, const Config& config, const std::string& account_directory,
                      IndexOpening how) {
  kept.index = open_account_db(config, account_directory, how);
  if (!kept.index.db) return;
  std::string failure = prepare_connection(kept);
  if (failure.empty()) return;
  if (how == IndexOpening::Existing) {
    close_connection(kept, false);
    kept.index = open_account_db(config, account_directory, IndexOpening::Prepare);
    if (!kept.index.db) return;
    failure = prepare_connection(kept);
    if (failure.empty()) return;
  }
  close_connection(kept, false);
  kept.index.error = "cannot prepare its statements: " + failure;
}

}  // namespace

KeptConnection& KeptConnections::use(const Config& config, const std::string& account_directory, IndexOpening how) {
  auto found = kept_.find(account_directory);
  if (found != kept_.end() && is_current(found->second)) {
    found->second.last_used = Clock::now();
    return found->second;
  }
  return reopen(config, account_directory, how);
}

KeptConnection& KeptConnections::reopen(const Config& config, const std::string& account_directory,
                                        IndexOpening how) {
  KeptConnection& kept = kept_[account_directory];
  close_connection(kept, is_current(kept));
  open_and_prepare(kept, config, account_directory, how);
  kept.last_used = Clock::now();
  return kept;
}

void KeptConnections::drop(const std::string& account_directory) {
  auto found = kept_.find(account_directory);
  if (found == kept_.end()) return;
  close_connection(found->second, false);
  kept_.erase(found);
}

void KeptConnections::close_idle(Clock::time_point now) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (now - it->second.last_used < kKeptIdle) {
      ++it;
      continue;
    }
    close_connection(it->second, is_current(it->second));
    it = kept_.erase(it);
  }
}

void KeptConnections::close_all() {
  for (auto& [directory, kept] : kept_) close_connection(kept, is_current(kept));
  kept_.clear();
}

bool KeptConnections::holds(const std::string& account_directory) const {
  auto found = kept_.find(account_directory);
  return found != kept_.end() && found->second.index.db != nullptr;
}

}  // namespace norrith
