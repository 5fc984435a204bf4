// Index database on the SQLite C API.
#include "index/db.h"

#include "config.h"
#include "fs_util.h"
#include "log.h"
#include "obfuscate.h"
#include "paths.h"

#include <cstdio>

namespace norrith {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The full-text table: what a person searches for is indexed (path, name,
// extension, content keywords); times, sizes, flags and the sharing fields
// are stored only. The access key in particular must never match a search.
// Diacritics are removed so that "resume" finds "résumé".
constexpr auto kCreateFiles = hide(
    "CREATE VIRTUAL TABLE IF NOT EXISTS files USING fts5("
    "path, name, extension, is_directory UNINDEXED, size UNINDEXED, "
    "date_modified UNINDEXED, date_created UNINDEXED, acl UNINDEXED, access_key UNINDEXED, "
    "content_keywords, parent_path UNINDEXED, locks UNINDEXED, "
    "tokenize = 'unicode61 remove_diacritics 2');");
constexpr auto kLocksProbe = hide("SELECT locks FROM files LIMIT 0;");
constexpr auto kDropFiles = hide("DROP TABLE IF EXISTS files;");
constexpr auto kCreateFilesAgain = hide(
    "CREATE VIRTUAL TABLE files USING fts5("
    "path, name, extension, is_directory UNINDEXED, size UNINDEXED, "
    "date_modified UNINDEXED, date_created UNINDEXED, acl UNINDEXED, access_key UNINDEXED, "
    "content_keywords, parent_path UNINDEXED, locks UNINDEXED, "
    "tokenize = 'unicode61 remove_diacritics 2');");
constexpr auto kDiscardStamps = hide("DELETE FROM file_stamps;");
// Each stamp keeps the rowid of its `files` row, so that a removal deletes by
// rowid instead of scanning the full-text table for the path.
constexpr auto kCompleteSchema = hide(
    "CREATE TABLE IF NOT EXISTS file_stamps(path TEXT PRIMARY KEY NOT NULL, "
    "date_modified TEXT NOT NULL, meta_modified TEXT NOT NULL, row_id INTEGER NOT NULL) "
    "WITHOUT ROWID; PRAGMA synchronous=NORMAL;");
constexpr auto kListStamps = hide("SELECT path, date_modified, meta_modified, row_id FROM file_stamps;");
constexpr auto kFindRow = hide("SELECT row_id FROM file_stamps WHERE path = ?1;");
constexpr auto kDeleteRow = hide("DELETE FROM files WHERE rowid = ?1;");
constexpr auto kInsertRow = hide(
    "INSERT INTO files(path, name, extension, is_directory, size, date_modified, date_created, "
    "acl, access_key, content_keywords, parent_path, locks) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);");
constexpr auto kUpsertStamp = hide(
    "INSERT OR REPLACE INTO file_stamps(path, date_modified, meta_modified, row_id) "
    "VALUES(?1, ?2, ?3, ?4);");
constexpr auto kDeleteStamp = hide("DELETE FROM file_stamps WHERE path = ?1;");
constexpr auto kBegin = hide("BEGIN IMMEDIATE;");

constexpr const char* kDefaultIndexDir = "account.web/private/index";

Connection open_connection(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// Runs a prepared statement to completion and resets it for the next use.
bool run(sqlite3_stmt* statement) {
  if (statement == nullptr) return false;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return rc == SQLITE_DONE;
}

// Lexically normalises a relative path ("a/./b/../c" to "a/c"); nothing when
// it climbs above its start.
std::optional<std::string> normalise_relative(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string joined;
  for (std::string_view part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

}  // namespace

Statement prepare_statement(sqlite3* db, std::string_view text) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return Statement(raw);
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string index_database_path(const Config& config, std::string_view account) {
  std::optional<std::string> directory = account_dir(config, account);
  if (!directory) return "";
  return join_path(join_path(*directory, config.get_or("indexdir", kDefaultIndexDir)), "files.db");
}

std::optional<std::string> index_dir_inside_storage(const Config& config) {
  std::string indexdir = config.get_or("indexdir", kDefaultIndexDir);
  if (indexdir.empty() || indexdir[0] == '/') return std::nullopt;
  std::optional<std::string> normal = normalise_relative(indexdir);
  if (!normal) return std::nullopt;
  const std::string storage = "account.web/";
  if (normal->compare(0, storage.size(), storage) != 0 || normal->size() == storage.size()) {
    return std::nullopt;
  }
  return normal->substr(storage.size());
}

void execute_batch(sqlite3* db, std::string_view text) {
  std::string owned(text);
  sqlite3_exec(db, owned.c_str(), nullptr, nullptr, nullptr);
}

namespace {

bool is_corruption(int rc) {
  int primary = rc & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Opens and prepares the database; `damage` receives SQLite's message when
// the file turns out not to be a sound database.
Connection open_and_prepare(const std::string& database_path, std::string& damage) {
  Connection db = open_connection(database_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return nullptr;
  auto check = [&](int rc) {
    if (damage.empty() && is_corruption(rc)) damage = sqlite3_errmsg(db.get());
  };
  check(sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr));
  check(sqlite3_exec(db.get(), reveal(kCreateFiles).c_str(), nullptr, nullptr, nullptr));
  if (!damage.empty()) return db;
  if (!prepare_statement(db.get(), reveal(kLocksProbe))) {
    check(sqlite3_errcode(db.get()));
    if (!damage.empty()) return db;
    log_write("[DB] migrating " + database_path + ": dropping files (no locks column)", LogLevel::Info);
    execute_batch(db.get(), reveal(kDropFiles));
    execute_batch(db.get(), reveal(kCreateFilesAgain));
    execute_batch(db.get(), reveal(kDiscardStamps));
  }
  check(sqlite3_exec(db.get(), reveal(kCompleteSchema).c_str(), nullptr, nullptr, nullptr));
  return db;
}

}  // namespace

Connection ensure_db(const std::string& database_path) {
  create_directories(parent_directory(database_path));
  std::string damage;
  Connection db = open_and_prepare(database_path, damage);
  if (damage.empty()) return db;
  db.reset();
  return rebuild_db(database_path, damage);
}

Connection rebuild_db(const std::string& database_path, const std::string& damage) {
  // The index is derived data: a damaged file is kept aside for inspection
  // and the account is indexed anew, instead of failing every request.
  const std::string aside = database_path + ".corrupt";
  std::rename(database_path.c_str(), aside.c_str());
  std::remove((database_path + "-wal").c_str());
  std::remove((database_path + "-shm").c_str());
  log_write("[DB] " + database_path + " is damaged (" + damage + "); moved aside to " + aside + ", rebuilding",
            LogLevel::Error);
  std::string again;
  Connection db = open_and_prepare(database_path, again);
  return again.empty() ? std::move(db) : nullptr;
}

Connection open_existing_db(const std::string& database_path) {
  if (database_path.empty() || !path_exists(database_path)) return nullptr;
  return open_connection(database_path, SQLITE_OPEN_READWRITE);
}

StampTable load_stamps(sqlite3* db, std::string& damage) {
  StampTable stamps;
  Statement list = prepare_statement(db, reveal(kListStamps));
  if (!list) {
    if (is_corruption(sqlite3_errcode(db))) damage = sqlite3_errmsg(db);
    return stamps;
  }
  sqlite3_stmt* row = list.get();
  auto text = [&](int column) -> std::string_view {
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) return "";
    return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(row, column)),
                            static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
  };
  int rc;
  while ((rc = sqlite3_step(row)) == SQLITE_ROW) {
    if (sqlite3_column_type(row, 0) != SQLITE_TEXT) continue;
    Stamp& stamp = stamps.find_or_add(text(0));
    stamp.modified = time_key_of_text(text(1));
    stamp.meta_modified = time_key_of_text(text(2));
    stamp.row_id = sqlite3_column_int64(row, 3);
    stamp.stored = true;
  }
  if (is_corruption(rc)) damage = sqlite3_errmsg(db);
  return stamps;
}

IndexWriter make_index_writer(sqlite3* db) {
  IndexWriter writer;
  writer.db = db;
  writer.find_row = prepare_statement(db, reveal(kFindRow));
  writer.delete_row = prepare_statement(db, reveal(kDeleteRow));
  writer.insert_row = prepare_statement(db, reveal(kInsertRow));
  writer.upsert_stamp = prepare_statement(db, reveal(kUpsertStamp));
  writer.delete_stamp = prepare_statement(db, reveal(kDeleteStamp));
  return writer;
}

namespace {

// Deletes the `files` row that the stamp of `path` points at, if any.
void delete_row_of(IndexWriter& writer, std::string_view path) {
  if (!writer.find_row || !writer.delete_row) return;
  bind_text(writer.find_row.get(), 1, path);
  std::optional<int64_t> row_id;
  if (sqlite3_step(writer.find_row.get()) == SQLITE_ROW) row_id = sqlite3_column_int64(writer.find_row.get(), 0);
  sqlite3_reset(writer.find_row.get());
  sqlite3_clear_bindings(writer.find_row.get());
  if (!row_id) return;
  sqlite3_bind_int64(writer.delete_row.get(), 1, *row_id);
  run(writer.delete_row.get());
}

void delete_stamp_of(IndexWriter& writer, std::string_view path) {
  if (!writer.delete_stamp) return;
  bind_text(writer.delete_stamp.get(), 1, path);
  run(writer.delete_stamp.get());
}

}  // namespace

void write_entry(IndexWriter& writer, const FileEntry& entry, std::string_view meta_modified) {
  // A path never holds two rows, even when another connection wrote it after
  // this one loaded its stamps.
  delete_row_of(writer, entry.path);

  sqlite3_stmt* insert = writer.insert_row.get();
  if (insert == nullptr) return;
  bind_text(insert, 1, entry.path);
  bind_text(insert, 2, entry.name);
  bind_text(insert, 3, entry.extension);
  sqlite3_bind_int(insert, 4, entry.is_directory);
  sqlite3_bind_int64(insert, 5, entry.size);
  bind_text(insert, 6, entry.date_modified);
  bind_text(insert, 7, entry.date_created);
  bind_text(insert, 8, entry.acl);
  bind_text(insert, 9, entry.access_key);
  bind_text(insert, 10, entry.content_keywords);
  bind_text(insert, 11, entry.parent_path);
  bind_text(insert, 12, entry.locks);
  if (!run(insert)) {
    // Without its row the stamp must go too, or the next refresh would take
    // the entry for unchanged and never write it again.
    delete_stamp_of(writer, entry.path);
    return;
  }
  int64_t row_id = sqlite3_last_insert_rowid(writer.db);

  sqlite3_stmt* stamp = writer.upsert_stamp.get();
  if (stamp == nullptr) return;
  bind_text(stamp, 1, entry.path);
  bind_text(stamp, 2, entry.date_modified);
  bind_text(stamp, 3, meta_modified);
  sqlite3_bind_int64(stamp, 4, row_id);
  run(stamp);
}

void remove_entry(IndexWriter& writer, std::string_view path) {
  delete_row_of(writer, path);
  delete_stamp_of(writer, path);
}

void begin_transaction(sqlite3* db) { execute_batch(db, reveal(kBegin)); }

void commit_transaction(sqlite3* db) { execute_batch(db, "COMMIT;"); }

}  // namespace norrith
