// Index database on the SQLite C API.
#include "index/db.h"

#include "config.h"
#include "fs_util.h"
#include "log.h"
#include "obfuscate.h"
#include "path_parts.h"
#include "index/index_folder.h"
#include "index/keywords.h"
#include "index/ocr_queue_schema.h"
#include "paths.h"
#include "unique_fd.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace norrith {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The full-text table: what a person searches for is indexed (path, name,
// extension, content keywords, the words of the whole document); times,
// sizes, flags and the sharing fields are stored only. The access key in
// particular must never match a search. Diacritics are removed so that
// "resume" finds "résumé".
constexpr auto kCreateFiles = hide(
    "CREATE VIRTUAL TABLE IF NOT EXISTS files USING fts5("
    "path, name, extension, is_directory UNINDEXED, size UNINDEXED, "
    "date_modified UNINDEXED, date_created UNINDEXED, acl UNINDEXED, access_key UNINDEXED, "
    "content_keywords, parent_path UNINDEXED, locks UNINDEXED, content_text, "
    "tokenize = 'unicode61 remove_diacritics 2');");
// The table as the version before the whole-document words made it: such an
// index is rebuilt beside itself while it goes on answering.
constexpr auto kCreateKeywordsOnlyFiles = hide(
    "CREATE VIRTUAL TABLE IF NOT EXISTS files USING fts5("
    "path, name, extension, is_directory UNINDEXED, size UNINDEXED, "
    "date_modified UNINDEXED, date_created UNINDEXED, acl UNINDEXED, access_key UNINDEXED, "
    "content_keywords, parent_path UNINDEXED, locks UNINDEXED, "
    "tokenize = 'unicode61 remove_diacritics 2');");
constexpr auto kDropTables = hide(
    "DROP TABLE IF EXISTS files; DROP TABLE IF EXISTS file_stamps; DROP TABLE IF EXISTS ocr_queue;");
constexpr auto kDiscardAll = hide("DELETE FROM files; DELETE FROM file_stamps;");
// Each stamp keeps the rowid of its `files` row, so that a removal deletes by
// rowid instead of scanning the full-text table for the path.
constexpr auto kCompleteSchema = hide(
    "CREATE TABLE IF NOT EXISTS file_stamps(path TEXT PRIMARY KEY NOT NULL, "
    "date_modified TEXT NOT NULL, meta_modified TEXT NOT NULL, row_id INTEGER NOT NULL) "
    "WITHOUT ROWID;");
constexpr auto kSchema = hide("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name;");
// FTS5 keeps one small row per document in its docsize table: the cheapest
// way to count the rows of `files`.
constexpr auto kCountRows = hide("SELECT count(*) FROM files_docsize;");
// A damaged file may claim any count: past this the table grows as it loads.
constexpr int64_t kMostStampsReserved = 4 * 1024 * 1024;
constexpr auto kListStamps = hide("SELECT path, date_modified, meta_modified FROM file_stamps;");
// Paths below "p" are those from "p/" up to, not including, "p0" ('0' follows '/').
constexpr auto kListStampsOf = hide(
    "SELECT path, date_modified, meta_modified FROM file_stamps WHERE path = ?1 "
    "UNION ALL SELECT path, date_modified, meta_modified FROM file_stamps WHERE path > ?2 AND path < ?3;");
constexpr auto kFindRow = hide("SELECT row_id FROM file_stamps WHERE path = ?1;");
// The path is checked too: a stamp left pointing at a row that now holds
// another path must not delete that row.
constexpr auto kDeleteRow = hide("DELETE FROM files WHERE rowid = ?1 AND path = ?2;");
constexpr auto kInsertRow = hide(
    "INSERT INTO files(path, name, extension, is_directory, size, date_modified, date_created, "
    "acl, access_key, content_keywords, parent_path, locks, content_text) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13);");
// Into an index of the previous version, still answering while its
// successor is built.
constexpr auto kInsertKeywordsOnlyRow = hide(
    "INSERT INTO files(path, name, extension, is_directory, size, date_modified, date_created, "
    "acl, access_key, content_keywords, parent_path, locks) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12);");
constexpr auto kReadKeywords = hide(
    "SELECT content_keywords FROM files "
    "WHERE rowid = (SELECT row_id FROM file_stamps WHERE path = ?1) AND path = ?1;");
constexpr auto kTextProbe = hide("SELECT content_text FROM files LIMIT 0;");
// Through the stamp's row id, the path checked as for a removal.
constexpr auto kSetText = hide(
    "UPDATE files SET content_text = ?2 "
    "WHERE rowid = (SELECT row_id FROM file_stamps WHERE path = ?1) AND path = ?1;");
// Only when a stamp pointed at a row holding another path: the path's own row
// may then be anywhere, and is found by a scan.
constexpr auto kDeleteRowsOfPath = hide("DELETE FROM files WHERE path = ?1;");
constexpr auto kUpsertStamp = hide(
    "INSERT OR REPLACE INTO file_stamps(path, date_modified, meta_modified, row_id) "
    "VALUES(?1, ?2, ?3, ?4);");
constexpr auto kDeleteStamp = hide("DELETE FROM file_stamps WHERE path = ?1;");
// The recognition queue's mark of an entry that has nothing to recognise.
constexpr auto kUnmarkScan = hide("DELETE FROM ocr_queue WHERE path = ?1;");
constexpr auto kBegin = hide("BEGIN IMMEDIATE;");
constexpr auto kFilesProbe = hide("SELECT path FROM files LIMIT 0;");
constexpr auto kLocksProbe = hide("SELECT locks FROM files LIMIT 0;");

constexpr const char* kDefaultIndexDir = "account.web/private/index";

// SQLITE_OPEN_NOFOLLOW: no link anywhere in the path (the index folder's path
// comes from its descriptor, so it holds none); SQLite opens the database and
// its companions with O_NOFOLLOW.
Connection open_connection(const std::string& path, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) {
    error = "cannot open " + path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);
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
  std::optional<std::vector<std::string_view>> parts = collapsed_components(path);
  if (!parts) return std::nullopt;
  std::string joined;
  for (std::string_view part : *parts) {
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

using SchemaRow = std::array<std::string, 4>;

std::vector<SchemaRow> read_schema(sqlite3* db, int& rc) {
  std::vector<SchemaRow> rows;
  Statement list = prepare_statement(db, reveal(kSchema));
  if (!list) {
    rc = sqlite3_extended_errcode(db);
    return rows;
  }
  while ((rc = sqlite3_step(list.get())) == SQLITE_ROW) {
    SchemaRow row;
    for (int column = 0; column < 4; ++column) {
      const unsigned char* text = sqlite3_column_text(list.get(), column);
      if (text != nullptr) row[static_cast<std::size_t>(column)] = reinterpret_cast<const char*>(text);
    }
    rows.push_back(std::move(row));
  }
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  return rows;
}

// The schemas this helper knows: its own, the one before the recognition
// queue (the same tables without it), and the previous version's.
enum class SchemaKind { Current, WithoutQueue, KeywordsOnly };

bool create_schema(sqlite3* db, SchemaKind kind = SchemaKind::Current) {
  const std::string files = kind == SchemaKind::KeywordsOnly ? reveal(kCreateKeywordsOnlyFiles) : reveal(kCreateFiles);
  return sqlite3_exec(db, files.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, reveal(kCompleteSchema).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
         (kind != SchemaKind::Current ||
          sqlite3_exec(db, ocr_queue_schema().c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
}

// A schema as SQLite records it: made once in a memory database.
std::vector<SchemaRow> recorded_schema(SchemaKind kind) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Connection db(raw);
  int rc = SQLITE_OK;
  std::vector<SchemaRow> rows;
  if (db && create_schema(db.get(), kind)) rows = read_schema(db.get(), rc);
  return rows;
}

// This helper's schema.
const std::vector<SchemaRow>& expected_schema() {
  static const std::vector<SchemaRow> schema = recorded_schema(SchemaKind::Current);
  return schema;
}

// This helper's tables without the recognition queue: the queue is added
// in place, its marks made from the stamps.
const std::vector<SchemaRow>& without_queue_schema() {
  static const std::vector<SchemaRow> schema = recorded_schema(SchemaKind::WithoutQueue);
  return schema;
}

// The previous version's schema: keywords, no whole-document words.
const std::vector<SchemaRow>& keywords_only_schema() {
  static const std::vector<SchemaRow> schema = recorded_schema(SchemaKind::KeywordsOnly);
  return schema;
}

// Why the statement failed, with SQLite's message.
std::string failure(sqlite3* db, std::string_view what) {
  return std::string(what) + ": " + sqlite3_errmsg(db);
}

enum class Prepared { Ready, Outdated, Damaged, Failed };

// True when there is a table `files` that has no `locks` column: an index
// written by an earlier version of this helper.
bool lacks_locks_column(sqlite3* db) {
  if (!Statement(prepare_statement(db, reveal(kFilesProbe)))) return false;
  return !Statement(prepare_statement(db, reveal(kLocksProbe)));
}

// Brings the schema to exactly this helper's: created when the file is new,
// rebuilt empty (like a migration) when it holds anything else. A failure
// that is not damage (busy, I/O, out of memory) leaves the file alone.
Prepared prepare_schema(sqlite3* db, const std::string& database_path, std::string& error) {
  auto fail = [&](int rc, std::string_view what) {
    error = failure(db, what);
    return is_corruption(rc) ? Prepared::Damaged : Prepared::Failed;
  };
  int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(rc, "cannot use the write-ahead log");
  const std::vector<SchemaRow>& expected = expected_schema();
  if (expected.empty()) {
    error = "cannot make the index schema";
    return Prepared::Failed;
  }
  for (int attempt = 0;; ++attempt) {
    std::vector<SchemaRow> schema = read_schema(db, rc);
    if (rc != SQLITE_OK) return fail(rc, "cannot read the schema");
    if (schema == expected) return Prepared::Ready;
    // The previous version's index is left as it is: it answers until its
    // successor, built beside it, takes its place (see the indexer).
    if (schema == keywords_only_schema()) return Prepared::Outdated;
    if (attempt == 1) {
      // Still not ours after dropping our tables: objects of another
      // program. The file is set aside whole rather than edited further.
      error = "schema holds objects of another program";
      return Prepared::Damaged;
    }
    if (!begin_write(db)) return fail(sqlite3_extended_errcode(db), "cannot lock the index");
    // Looked at again under the lock: another process may have made it meanwhile.
    schema = read_schema(db, rc);
    if (rc == SQLITE_OK && schema == without_queue_schema()) {
      if (!add_ocr_queue(db)) rc = sqlite3_extended_errcode(db);
    } else if (rc == SQLITE_OK && schema != expected) {
      if (!schema.empty()) {
        // Administrators' log watchers know the upgrade from a version
        // without the `locks` column by this line; anything else is foreign.
        if (lacks_locks_column(db)) {
          log_write("[DB] migrating " + database_path + ": dropping files (no locks column)", LogLevel::Info);
        } else {
          log_write("[DB] rebuilding " + database_path + ": its schema is not this helper's", LogLevel::Info);
        }
        rc = sqlite3_exec(db, reveal(kDropTables).c_str(), nullptr, nullptr, nullptr);
      }
      if (rc == SQLITE_OK && !create_schema(db)) rc = sqlite3_extended_errcode(db);
    }
    if (rc != SQLITE_OK) {
      Prepared result = fail(rc, "cannot create the schema");
      rollback(db);
      return result;
    }
    std::string reason;
    if (!commit(db, &reason)) {
      error = "cannot create the schema: " + reason;
      return Prepared::Failed;
    }
  }
}

// Opens the database in the checked folder; with Prepare, brings its schema
// to this helper's. `damaged` is set when the file is not a sound database.
void open_database(AccountIndex& index, IndexOpening how, bool& damaged, const ConnectionSource* reuse = nullptr) {
  damaged = false;
  const IndexCreation creation = how == IndexOpening::Prepare ? IndexCreation::Create : IndexCreation::ExistingOnly;
  bool exists = false;
  index.error = check_database_files(index.folder.fd(), creation, exists);
  if (!index.error.empty() || !exists) return;
  if (reuse != nullptr) index.db = (*reuse)(index.database_path);
  if (!index.db) index.db = open_connection(index.database_path, SQLITE_OPEN_READWRITE, index.error);
  if (!index.db || how == IndexOpening::Existing) return;
  Prepared prepared = prepare_schema(index.db.get(), index.database_path, index.error);
  if (prepared == Prepared::Ready) return;
  if (prepared == Prepared::Outdated) {
    index.outdated = true;
    return;
  }
  index.db.reset();
  damaged = prepared == Prepared::Damaged;
}

}  // namespace

AccountIndex open_account_db(const Config& config, const std::string& account_directory, IndexOpening how) {
  AccountIndex index;
  IndexFolder folder = open_index_folder(
      config, account_directory, how == IndexOpening::Prepare ? IndexCreation::Create : IndexCreation::ExistingOnly);
  index.error = std::move(folder.error);
  if (!folder.directory.is_open()) return index;
  index.folder = std::move(folder.directory);
  index.database_path = join_path(folder.path, kDatabaseName);
  bool damaged = false;
  open_database(index, how, damaged);
  if (damaged) rebuild_account_db(index, index.error);
  return index;
}

AccountIndex open_existing_account_db(const Config& config, const std::string& account_directory,
                                      const ConnectionSource& reuse) {
  AccountIndex index;
  IndexFolder folder = open_index_folder(config, account_directory, IndexCreation::ExistingOnly);
  index.error = std::move(folder.error);
  if (!folder.directory.is_open()) return index;
  index.folder = std::move(folder.directory);
  index.database_path = join_path(folder.path, kDatabaseName);
  bool damaged = false;
  open_database(index, IndexOpening::Existing, damaged, &reuse);
  return index;
}

Connection open_another_connection(const AccountIndex& index) {
  std::string error;
  return open_connection(index.database_path, SQLITE_OPEN_READWRITE, error);
}

bool rebuild_account_db(AccountIndex& index, const std::string& damage) {
  // The index is derived data: a damaged file is kept aside for inspection
  // and the account is indexed anew, instead of failing every request.
  index.db.reset();
  const std::string database = kDatabaseName;
  const std::string aside = database + ".corrupt";
  const int folder = index.folder.fd();
  ::renameat(folder, database.c_str(), folder, aside.c_str());
  ::unlinkat(folder, (database + "-wal").c_str(), 0);
  ::unlinkat(folder, (database + "-shm").c_str(), 0);
  log_write("[DB] " + index.database_path + " is damaged (" + damage + "); moved aside to " + aside + ", rebuilding",
            LogLevel::Error);
  bool damaged = false;
  index.error.clear();
  open_database(index, IndexOpening::Prepare, damaged);
  if (damaged) index.db.reset();
  return index.db != nullptr;
}

namespace {

constexpr const char* kSuccessorName = "files.db.rebuild";
constexpr mode_t kDatabaseMode = 0600;

void unlink_companions(int folder, const std::string& database) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlinkat(folder, (database + suffix).c_str(), 0);
}

}  // namespace

void discard_successor(int folder_fd) {
  ::unlinkat(folder_fd, kSuccessorName, 0);
  unlink_companions(folder_fd, kSuccessorName);
}

AccountIndex open_successor_db(const Config& config, const std::string& account_directory) {
  AccountIndex index;
  IndexFolder folder = open_index_folder(config, account_directory, IndexCreation::Create);
  index.error = std::move(folder.error);
  if (!folder.directory.is_open()) {
    if (index.error.empty()) index.error = "no index folder";
    return index;
  }
  index.folder = std::move(folder.directory);
  index.database_path = join_path(folder.path, kSuccessorName);
  // What an earlier attempt left is not trusted: the successor starts empty.
  discard_successor(index.folder.fd());
  UniqueFd created(
      ::openat(index.folder.fd(), kSuccessorName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDatabaseMode));
  if (!created.is_open()) {
    index.error = "cannot create " + index.database_path + ": " + std::strerror(errno);
    return index;
  }
  created.reset();
  index.db = open_connection(index.database_path, SQLITE_OPEN_READWRITE, index.error);
  if (!index.db) return index;
  if (prepare_schema(index.db.get(), index.database_path, index.error) != Prepared::Ready) {
    if (index.error.empty()) index.error = "cannot create the schema";
    index.db.reset();
  }
  return index;
}

bool take_successor(AccountIndex& index, std::string& error) {
  const int folder = index.folder.fd();
  struct stat info;
  if (!index.db || ::fstatat(folder, kSuccessorName, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
    error = "the new index is not there";
    return false;
  }
  // A log beside it would hold part of its rows: it was not closed.
  if (::fstatat(folder, (std::string(kSuccessorName) + "-wal").c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    error = "the new index was not closed";
    return false;
  }
  sqlite3* old = index.db.get();
  // Should the rename fail, the old index keeps what its log held.
  sqlite3_wal_checkpoint_v2(old, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (!begin_write(old)) {
    error = std::string("cannot lock the old index: ") + sqlite3_errmsg(old);
    return false;
  }
  // Writers of the old file wait for its lock meanwhile. Its log files must
  // be gone before the new file takes the name: they would be read as the
  // new file's own.
  const std::string database = kDatabaseName;
  ::unlinkat(folder, (database + "-wal").c_str(), 0);
  ::unlinkat(folder, (database + "-shm").c_str(), 0);
  const bool renamed = ::renameat(folder, kSuccessorName, folder, kDatabaseName) == 0;
  if (!renamed) error = std::string("cannot rename the new index: ") + std::strerror(errno);
  if (renamed) ::fsync(folder);
  // The old file's connection must not fold its log into, nor remove by
  // name, the log of the file now at the path.
  sqlite3_db_config(old, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  rollback(old);
  index.db.reset();
  return renamed;
}

bool reset_index(sqlite3* db) {
  if (!begin_write(db)) return false;
  if (sqlite3_exec(db, reveal(kDiscardAll).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    rollback(db);
    return false;
  }
  return commit(db);
}

namespace {

// Adds the stamps of `row`'s result (path, date_modified, meta_modified) as
// stored ones; the last step's result code.
int add_stamp_rows(sqlite3_stmt* row, StampTable& stamps) {
  auto text = [&](int column) -> std::string_view {
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) return "";
    return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(row, column)),
                            static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
  };
  int rc;
  while ((rc = sqlite3_step(row)) == SQLITE_ROW) {
    if (sqlite3_column_type(row, 0) != SQLITE_TEXT) continue;
    Stamp& stamp = stamps.add_new(text(0));
    stamp.modified = time_key_of_text(text(1));
    stamp.meta_modified = time_key_of_text(text(2));
    stamp.stored = true;
  }
  return rc;
}

}  // namespace

StampTable load_stamps(sqlite3* db, std::string& damage, StampCheck& check) {
  StampTable stamps;
  check = StampCheck::Unreadable;
  Statement list = prepare_statement(db, reveal(kListStamps));
  Statement count = prepare_statement(db, reveal(kCountRows));
  if (!list || !count) {
    if (is_corruption(sqlite3_errcode(db))) damage = sqlite3_errmsg(db);
    return stamps;
  }
  // One read transaction: the count and the stamps come from one snapshot
  // even while another connection writes.
  if (sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) != SQLITE_OK) return stamps;
  // The count first: the table sizes its index once instead of doubling.
  int rc = sqlite3_step(count.get());
  if (is_corruption(rc)) damage = sqlite3_errmsg(db);
  const bool counted = rc == SQLITE_ROW;
  const int64_t rows = counted ? sqlite3_column_int64(count.get(), 0) : 0;
  if (counted && rows > 0) stamps.reserve(static_cast<std::size_t>(std::min<int64_t>(rows, kMostStampsReserved)));
  rc = add_stamp_rows(list.get(), stamps);
  if (is_corruption(rc) && damage.empty()) damage = sqlite3_errmsg(db);
  if (counted && rc == SQLITE_DONE) {
    check = static_cast<std::size_t>(rows) == stamps.size() ? StampCheck::Agree : StampCheck::Disagree;
  }
  count.reset();
  list.reset();
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  return stamps;
}

bool load_stamps_of(sqlite3* db, std::string_view path, StampTable& stamps) {
  Statement list = prepare_statement(db, path.empty() ? reveal(kListStamps) : reveal(kListStampsOf));
  if (!list) return false;
  const std::string below = std::string(path) + '/';
  const std::string after = std::string(path) + '0';
  if (!path.empty()) {
    bind_text(list.get(), 1, path);
    bind_text(list.get(), 2, below);
    bind_text(list.get(), 3, after);
  }
  return add_stamp_rows(list.get(), stamps) == SQLITE_DONE;
}

std::optional<int64_t> data_version(sqlite3* db) {
  Statement version = prepare_statement(db, "PRAGMA data_version;");
  if (!version || sqlite3_step(version.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(version.get(), 0);
}

namespace {

std::optional<FileIdentity> identity_of(int folder_fd, const char* name) {
  struct stat info;
  if (::fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<FileIdentity> database_identity(const AccountIndex& index) {
  if (!index.folder.is_open()) return std::nullopt;
  return identity_of(index.folder.fd(), kDatabaseName);
}

std::optional<FileIdentity> identity_at(const std::string& path) { return identity_of(AT_FDCWD, path.c_str()); }

IndexWriter make_index_writer(sqlite3* db) {
  IndexWriter writer;
  writer.db = db;
  writer.find_row = prepare_statement(db, reveal(kFindRow));
  writer.delete_row = prepare_statement(db, reveal(kDeleteRow));
  writer.insert_row = prepare_statement(db, reveal(kInsertRow));
  writer.whole_text = writer.insert_row != nullptr;
  if (!writer.whole_text) writer.insert_row = prepare_statement(db, reveal(kInsertKeywordsOnlyRow));
  writer.upsert_stamp = prepare_statement(db, reveal(kUpsertStamp));
  writer.delete_stamp = prepare_statement(db, reveal(kDeleteStamp));
  // Not in an index of the previous version, which has no queue.
  writer.unmark_scan = prepare_statement(db, reveal(kUnmarkScan));
  return writer;
}

namespace {

// Deletes the `files` row that the stamp of `path` points at, if that row
// holds this path.
bool delete_row_of(IndexWriter& writer, std::string_view path) {
  if (!writer.find_row || !writer.delete_row) return false;
  sqlite3_stmt* find = writer.find_row.get();
  bind_text(find, 1, path);
  int rc = sqlite3_step(find);
  std::optional<int64_t> row_id;
  if (rc == SQLITE_ROW) row_id = sqlite3_column_int64(find, 0);
  sqlite3_reset(find);
  sqlite3_clear_bindings(find);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
  if (!row_id) return true;
  sqlite3_bind_int64(writer.delete_row.get(), 1, *row_id);
  bind_text(writer.delete_row.get(), 2, path);
  if (!run(writer.delete_row.get())) return false;
  if (sqlite3_changes(writer.db) > 0) return true;
  Statement scan = prepare_statement(writer.db, reveal(kDeleteRowsOfPath));
  if (!scan) return false;
  bind_text(scan.get(), 1, path);
  return run(scan.get());
}

bool delete_stamp_of(IndexWriter& writer, std::string_view path) {
  if (!writer.delete_stamp) return false;
  bind_text(writer.delete_stamp.get(), 1, path);
  return run(writer.delete_stamp.get());
}

}  // namespace

bool write_entry(IndexWriter& writer, const FileEntry& entry, std::string_view meta_modified) {
  // A path never holds two rows, even when another connection wrote it after
  // this one loaded its stamps.
  if (!delete_row_of(writer, entry.path)) return false;

  sqlite3_stmt* insert = writer.insert_row.get();
  if (insert == nullptr) return false;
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
  if (writer.whole_text) bind_text(insert, 13, entry.content_text);
  if (!run(insert)) return false;
  int64_t row_id = sqlite3_last_insert_rowid(writer.db);

  sqlite3_stmt* stamp = writer.upsert_stamp.get();
  if (stamp == nullptr) return false;
  bind_text(stamp, 1, entry.path);
  bind_text(stamp, 2, entry.date_modified);
  bind_text(stamp, 3, meta_modified);
  sqlite3_bind_int64(stamp, 4, row_id);
  if (!run(stamp)) return false;
  // The stamp's trigger marked it by its name alone.
  sqlite3_stmt* unmark = writer.unmark_scan.get();
  if (!entry.without_scans || unmark == nullptr) return true;
  bind_text(unmark, 1, entry.path);
  return run(unmark);
}

bool remove_entry(IndexWriter& writer, std::string_view path) {
  return delete_row_of(writer, path) && delete_stamp_of(writer, path);
}

bool has_document_text(sqlite3* db) { return Statement(prepare_statement(db, reveal(kTextProbe))) != nullptr; }

TextWrite set_document_text(sqlite3* db, std::string_view path, std::string_view text) {
  Statement update = prepare_statement(db, reveal(kSetText));
  if (!update) return TextWrite::Failed;
  // The row's own keywords are left out, as for a text read with them.
  std::string keywords;
  {
    Statement read = prepare_statement(db, reveal(kReadKeywords));
    if (!read) return TextWrite::Failed;
    bind_text(read.get(), 1, path);
    const int rc = sqlite3_step(read.get());
    if (rc == SQLITE_DONE) return TextWrite::NoRow;
    if (rc != SQLITE_ROW) return TextWrite::Failed;
    if (const unsigned char* stored = sqlite3_column_text(read.get(), 0)) {
      keywords.assign(reinterpret_cast<const char*>(stored),
                      static_cast<std::size_t>(sqlite3_column_bytes(read.get(), 0)));
    }
  }
  const std::string words = extract_words_beyond(text, keywords);
  bind_text(update.get(), 1, path);
  bind_text(update.get(), 2, words);
  if (!run(update.get())) return TextWrite::Failed;
  return sqlite3_changes(db) > 0 ? TextWrite::Written : TextWrite::NoRow;
}

bool begin_write(sqlite3* db) {
  return sqlite3_exec(db, reveal(kBegin).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool commit(sqlite3* db, std::string* error) {
  if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  if (error != nullptr) *error = sqlite3_errmsg(db);
  rollback(db);
  return false;
}

void rollback(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

}  // namespace norrith
