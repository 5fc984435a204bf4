// Sync: the known set (offsets into the request) against one pass over the
// stored paths, entries shipped in batches of at most 100 paths, the result
// file streamed from the rows (commands/sync_file) and the deleted paths
// listed straight from the request text into the file and the answer.
#include "commands/sync.h"

#include "commands/dispatch.h"
#include "commands/known_set.h"
#include "commands/sync_file.h"
#include "fs_util.h"
#include "index/db.h"
#include "index/entry_json.h"
#include "json.h"
#include "log.h"
#include "obfuscate.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace norrith {

namespace {

constexpr std::size_t kBatchSize = 100;

// One pass gives every stored path with its modification time, so no
// per-path lookup runs against the full-text table.
constexpr auto kStoredPaths = hide("SELECT path, date_modified FROM files;");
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

// Appends every row of a statement to the "added" array of the result file.
void append_rows(sqlite3_stmt* statement, SyncResultFile& file) {
  while (sqlite3_step(statement) == SQLITE_ROW) file.add_entry(statement);
}

// Appends the twelve-key entries of one batch of paths.
void ship_batch(sqlite3* db, const std::vector<std::string_view>& batch, SyncResultFile& file) {
  std::string markers;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) markers += ',';
    markers += '?';
    markers += std::to_string(i + 1);
  }
  Statement entries = prepare_either(db, kEntriesByPath, kEntriesByPathThroughFiles, &markers);
  if (!entries) return;
  for (std::size_t i = 0; i < batch.size(); ++i) bind_text(entries.get(), static_cast<int>(i + 1), batch[i]);
  append_rows(entries.get(), file);
}

// What the sync learnt about each known path.
constexpr uint8_t kStored = 1;  // the index holds it: not deleted
constexpr uint8_t kQueued = 2;  // its time differs, queued to ship once

// The answer's JSON goes out in pieces of about this size.
constexpr std::size_t kAnswerPieceSize = 64 * 1024;

}  // namespace

void fetch_files_index(const Config& config, const std::string& account, std::string_view known_paths,
                       std::string_view known_times, const TextOutput& out) {
  log_write("fetchFilesIndex for " + account, LogLevel::Info);
  AccountIndex index = open_account_index(config, account);
  if (!index.db) {
    out(dump_json(Json{{"added", Json::array()}, {"deleted", Json::array()}}));
    return;
  }
  sqlite3* db = index.db.get();

  KnownSet known(known_paths, known_times);
  std::vector<uint8_t> learnt(known.size(), 0);
  std::size_t deleted_count = 0;
  SyncResultFile file(index.folder.fd(), "sync_files_added.json", !known.empty());
  if (!known.empty()) {
    // Stored paths the client lacks, each once; `to_ship` views them here
    // (set elements never move) or, for changed ones, in the request.
    std::unordered_set<std::string> new_paths;
    std::vector<std::string_view> to_ship;
    std::vector<std::size_t> changed;
    if (Statement list = prepare_statement(db, reveal(kStoredPaths))) {
      while (sqlite3_step(list.get()) == SQLITE_ROW) {
        if (sqlite3_column_type(list.get(), 0) != SQLITE_TEXT) continue;
        std::string_view path(reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 0)),
                              static_cast<std::size_t>(sqlite3_column_bytes(list.get(), 0)));
        std::optional<std::size_t> at = known.find(path);
        if (!at) {
          auto [it, inserted] = new_paths.emplace(path);
          if (inserted) to_ship.push_back(*it);
          continue;
        }
        learnt[*at] |= kStored;
        std::optional<std::string_view> time = known.time(*at);
        if (!time || time->empty()) continue;
        if (sqlite3_column_type(list.get(), 1) != SQLITE_TEXT) continue;
        std::string_view stored_time(reinterpret_cast<const char*>(sqlite3_column_text(list.get(), 1)),
                                     static_cast<std::size_t>(sqlite3_column_bytes(list.get(), 1)));
        if (stored_time != *time && !(learnt[*at] & kQueued)) {
          learnt[*at] |= kQueued;
          changed.push_back(*at);
        }
      }
    }
    known.release_lookup();
    for (uint8_t flags : learnt) deleted_count += (flags & kStored) ? 0 : 1;
    std::size_t new_count = to_ship.size();
    for (std::size_t at : changed) to_ship.push_back(known.path(at));
    std::size_t changed_count = changed.size();

    std::vector<std::string_view> batch;
    for (std::string_view path : to_ship) {
      batch.push_back(path);
      if (batch.size() == kBatchSize) {
        ship_batch(db, batch, file);
        batch.clear();
      }
    }
    if (!batch.empty()) ship_batch(db, batch, file);
    if (changed_count > 0) {
      log_write("fetchFilesIndex: " + std::to_string(new_count) + " new + " + std::to_string(changed_count) +
                    " mtime-updated paths to ship",
                LogLevel::Info);
    }
  } else {
    if (Statement all = prepare_either(db, kAllEntries, kAllEntriesThroughFiles)) {
      append_rows(all.get(), file);
    }
    log_write("fetchFilesIndex: full dump, " + std::to_string(file.added()) + " rows", LogLevel::Info);
  }
  log_write("fetchFilesIndex: " + std::to_string(file.added()) + " added, " + std::to_string(deleted_count) +
                " deleted",
            LogLevel::Info);

  // The known paths the index does not hold, in the order first named.
  auto list_deleted = [&](const PathVisitor& visit) {
    for (std::size_t i = 0; i < learnt.size(); ++i) {
      if (!(learnt[i] & kStored)) visit(known.path(i));
    }
  };
  file.finish(list_deleted);

  std::string piece = "{\"addedCount\":" + std::to_string(file.added()) +
                      ",\"addedFile\":\"index/sync_files_added.json\",\"deleted\":[";
  bool first = true;
  list_deleted([&](std::string_view path) {
    if (!first) piece += ',';
    first = false;
    append_json_string(path, piece);
    if (piece.size() < kAnswerPieceSize) return;
    out(piece);
    piece.clear();
  });
  piece += "]}";
  out(piece);
}

}  // namespace norrith
