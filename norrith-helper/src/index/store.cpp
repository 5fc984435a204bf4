// The index store: opening an account's index for a request, and the
// commands' statements, stepped here and handed out row by row.
#include "index/store.h"

#include "fs_util.h"
#include "index/indexer.h"
#include "index/ocr_runner.h"
#include "log.h"
#include "obfuscate.h"
#include "paths.h"
#include "text.h"

#include <utility>

namespace norrith {

namespace {

// Best match first: names weigh most, then extensions, then paths and
// keywords, then the words of the rest of a document (a word met only far
// into a document says less of it than one of its beginning); ties keep
// path order so the answer is stable. An index of the previous version
// (no whole-document words, while its successor is built) ignores the last
// weight.
constexpr auto kSearch = hide(
    "SELECT path, name, extension, is_directory, size, date_modified, date_created, acl, "
    "access_key, content_keywords, parent_path FROM files WHERE files MATCH ?1 "
    "ORDER BY bm25(files, 1.0, 4.0, 2.0, 0, 0, 0, 0, 0, 0, 1.0, 0, 0, 0.5), path;");

// One pass gives every stored path with its modification time, so no
// per-path lookup runs against the full-text table; read from the content
// table (see below), in the same order, without the virtual table's copies.
constexpr auto kStoredPaths = hide("SELECT c0, c5 FROM files_content ORDER BY id;");
constexpr auto kStoredPathsThroughFiles = hide("SELECT path, date_modified FROM files;");
// FTS5 keeps the column values of `files` in its content table
// `files_content` (id = rowid, c0 to c11 = the columns in order). Reading it
// directly gives the same rows in the same order without the virtual
// table's copy of every value; the statements on `files` itself serve when
// it cannot be prepared.
constexpr auto kAllEntries = hide(
    "SELECT c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10 FROM files_content ORDER BY id;");
constexpr auto kAllEntriesThroughFiles = hide(
    "SELECT path, name, extension, is_directory, size, date_modified, date_created, acl, "
    "access_key, content_keywords, parent_path FROM files;");
// The entries of a list of paths, reached through the path-keyed stamps (a
// row is taken only when it holds the stamp's path); the placeholder
// receives one parameter marker per path.
constexpr auto kEntriesByPath = hide(
    "SELECT c.c0, c.c1, c.c2, c.c3, c.c4, c.c5, c.c6, c.c7, c.c8, c.c9, c.c10, c.c11 "
    "FROM file_stamps AS s JOIN files_content AS c ON c.id = s.row_id AND c.c0 = s.path WHERE s.path IN ({});");
constexpr auto kEntriesByPathThroughFiles = hide(
    "SELECT f.path, f.name, f.extension, f.is_directory, f.size, f.date_modified, f.date_created, "
    "f.acl, f.access_key, f.content_keywords, f.parent_path, f.locks "
    "FROM file_stamps AS s JOIN files AS f ON f.rowid = s.row_id AND f.path = s.path WHERE s.path IN ({});");

// The first of two statement texts that prepares; `markers`, when given,
// fill the placeholder of both.
template <std::size_t A, std::size_t B>
Statement prepare_either(sqlite3* db, const HiddenText<A>& direct, const HiddenText<B>& through_files,
                         const std::string* markers = nullptr) {
  auto text = [&](const auto& hidden) { return markers ? reveal_with(hidden, *markers) : reveal(hidden); };
  Statement statement = prepare_statement(db, text(direct));
  return statement ? std::move(statement) : prepare_statement(db, text(through_files));
}

// Hands every row of a statement to `visit`.
void visit_rows(sqlite3_stmt* statement, const EntryRowVisitor& visit) {
  while (sqlite3_step(statement) == SQLITE_ROW) visit(EntryRow(statement));
}

// Column `column` of the current row when it holds text.
std::optional<std::string_view> text_column(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                          static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

std::string_view StoredPath::path() const { return *text_column(row_, 0); }

std::optional<std::string_view> StoredPath::modified() const { return text_column(row_, 1); }

bool IndexStore::synchronised(const Config& config, std::string_view account, const std::string& storage_root) {
  if (to_lower(config.get("request_refresh")) == "always") return false;
  SyncVerdict verdict = sync_->synchronise(storage_root, kSyncBound);
  auto logged = walk_reasons_.find(account);
  if (verdict.fresh) {
    if (logged != walk_reasons_.end()) walk_reasons_.erase(logged);
    return true;
  }
  if (logged == walk_reasons_.end()) logged = walk_reasons_.emplace(std::string(account), std::string()).first;
  if (logged->second != verdict.reason) {
    log_write("Walking " + std::string(account) + " before the request: " + verdict.reason, LogLevel::Info);
    logged->second = std::move(verdict.reason);
  }
  return false;
}

AccountIndex IndexStore::open_account_index(const Config& config, std::string_view account) {
  std::optional<std::string> directory = account_dir(config, account);
  AccountIndex index;
  if (directory && sync_ != nullptr) {
    const std::string storage_root = join_path(*directory, "account.web");
    if (synchronised(config, account, storage_root)) {
      index = open_for_reading(config, *directory);
      if (!index.db || !index.error.empty()) index = AccountIndex();  // the walk says why
    }
    if (!index.db) {
      const uint64_t token = sync_->walk_starting(storage_root);
      WalkReport report;
      const bool walked = refresh(config, account, &report);
      sync_->walk_ended(storage_root, token, report);
      if (!walked) return AccountIndex();  // it has said why
    }
  } else if (!refresh(config, account)) {
    return AccountIndex();  // it has said why
  }
  if (!directory) return AccountIndex();
  if (!index.db) index = open_for_reading(config, *directory);
  if (!index.error.empty()) {
    log_write("[DB] index of " + std::string(account) + " cannot be used: " + index.error, LogLevel::Error);
    index.db.reset();
  }
  serve_ocr_account({std::string(account), join_path(*directory, "account.web")});
  return index;
}

bool IndexStore::refresh(const Config& config, std::string_view account, WalkReport* report) {
  return refresh_account(config, account, kept_stamps_, *repair_marks_, report);
}

bool IndexStore::has_document_text(const AccountIndex& index) const {
  return norrith::has_document_text(index.db.get());
}

void IndexStore::search(const AccountIndex& index, const std::string& expression, const EntryRowVisitor& visit) const {
  Statement search = prepare_statement(index.db.get(), reveal(kSearch));
  if (!search) return;
  bind_text(search.get(), 1, expression);
  visit_rows(search.get(), visit);
}

void IndexStore::stored_paths(const AccountIndex& index, const StoredPathVisitor& visit) const {
  Statement list = prepare_either(index.db.get(), kStoredPaths, kStoredPathsThroughFiles);
  if (!list) return;
  while (sqlite3_step(list.get()) == SQLITE_ROW) {
    if (sqlite3_column_type(list.get(), 0) == SQLITE_TEXT) visit(StoredPath(list.get()));
  }
}

void IndexStore::entries_by_path(const AccountIndex& index, const std::vector<std::string_view>& paths,
                                 const EntryRowVisitor& visit) const {
  std::string markers;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) markers += ',';
    markers += '?';
    markers += std::to_string(i + 1);
  }
  Statement entries = prepare_either(index.db.get(), kEntriesByPath, kEntriesByPathThroughFiles, &markers);
  if (!entries) return;
  for (std::size_t i = 0; i < paths.size(); ++i) bind_text(entries.get(), static_cast<int>(i + 1), paths[i]);
  visit_rows(entries.get(), visit);
}

void IndexStore::all_entries(const AccountIndex& index, const EntryRowVisitor& visit) const {
  if (Statement all = prepare_either(index.db.get(), kAllEntries, kAllEntriesThroughFiles)) {
    visit_rows(all.get(), visit);
  }
}

KeptReader::~KeptReader() {
  if (!db) return;
  // A connection whose file is no longer the one at its path leaves the log
  // files there alone: they belong to the new file.
  if (identity_at(database_path) != identity) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  db.reset();
}

AccountIndex IndexStore::open_for_reading(const Config& config, const std::string& account_directory) {
  reading_identity_.reset();
  std::optional<FileIdentity> opened;
  // Called once the folder and files are checked, just before a connection
  // would be opened.
  ConnectionSource reuse = [&](const std::string& database_path) -> Connection {
    std::optional<KeptReader> kept = std::move(reader_);
    reader_.reset();
    if (kept && kept->database_path == database_path && identity_at(database_path) == kept->identity &&
        identity_at(database_path + "-wal") == kept->log_identity &&
        identity_at(database_path + "-shm") == kept->shared_identity) {
      opened = kept->identity;
      return std::move(kept->db);
    }
    kept.reset();  // closed before the files are opened again
    opened = identity_at(database_path);
    return nullptr;
  };
  AccountIndex index = open_existing_account_db(config, account_directory, reuse);
  // The file the connection has open is known when the one at the path is
  // the same after the opening as before it.
  if (index.db && opened && database_identity(index) == opened) reading_identity_ = opened;
  return index;
}

void IndexStore::done_reading(AccountIndex index) {
  std::optional<FileIdentity> identity = std::exchange(reading_identity_, std::nullopt);
  if (!index.db || !index.error.empty() || !identity || database_identity(index) != identity) return;
  reader_.reset();
  KeptReader& kept = reader_.emplace();
  kept.database_path = index.database_path;
  kept.identity = *identity;
  kept.log_identity = identity_at(index.database_path + "-wal");
  kept.shared_identity = identity_at(index.database_path + "-shm");
  kept.db = std::move(index.db);
}

std::optional<std::chrono::steady_clock::duration> IndexStore::keeps_until_idle() const {
  if (!kept_stamps_.has() && !reader_) return std::nullopt;
  return kKeptStampsIdle;
}

void IndexStore::let_go_kept() {
  kept_stamps_.forget();
  reader_.reset();
}

}  // namespace norrith
