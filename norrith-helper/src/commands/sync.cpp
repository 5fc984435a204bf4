// Sync: the known set (offsets into the request) against one pass over the
// stored paths, entries shipped in batches of at most 100 paths, the result
// file streamed from the rows (commands/sync_file) and the deleted paths
// listed straight from the request text into the file and the answer.
#include "commands/sync.h"

#include "commands/known_set.h"
#include "commands/sync_file.h"
#include "fs_util.h"
#include "index/entry_json.h"
#include "index/store.h"
#include "json.h"
#include "log.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace norrith {

namespace {

constexpr std::size_t kBatchSize = 100;

// Appends the twelve-key entries of one batch of paths.
void ship_batch(IndexStore& store, const AccountIndex& index, const std::vector<std::string_view>& batch,
                SyncResultFile& file) {
  store.entries_by_path(index, batch, [&](const EntryRow& row) { file.add_entry(row); });
}

// What the sync learnt about each known path.
constexpr uint8_t kStored = 1;  // the index holds it: not deleted
constexpr uint8_t kQueued = 2;  // its time differs, queued to ship once

// Known paths from this size on are split on a thread of their own: below
// it, starting the thread costs more than the overlap saves.
constexpr std::size_t kBuildAsideSize = 64 * 1024;

// The answer's JSON goes out in pieces of about this size.
constexpr std::size_t kAnswerPieceSize = 64 * 1024;

}  // namespace

void fetch_files_index(IndexStore& store, const Config& config, const std::string& account,
                       std::string_view known_paths, std::string_view known_times, const TextOutput& out) {
  log_write("fetchFilesIndex for " + account, LogLevel::Info);
  // The known set depends on the request alone: it is built on a second
  // thread while the index is brought up to date (the watcher's round trip,
  // or the walk) and opened.
  std::optional<KnownSet> known_set;
  AccountIndex index;
  if (known_paths.size() < kBuildAsideSize) {
    index = store.open_account_index(config, account);
    known_set.emplace(known_paths, known_times);
  } else {
    std::exception_ptr build_failure;
    {
      std::jthread builder([&] {
        try {
          known_set.emplace(known_paths, known_times);
        } catch (...) {
          build_failure = std::current_exception();
        }
      });
      index = store.open_account_index(config, account);
    }
    if (build_failure) std::rethrow_exception(build_failure);
  }
  if (!index.db) {
    out(dump_json(Json{{"added", Json::array()}, {"deleted", Json::array()}}));
    return;
  }

  KnownSet& known = *known_set;
  std::vector<uint8_t> learnt(known.size(), 0);
  std::size_t deleted_count = 0;
  SyncResultFile file(index.folder.fd(), "sync_files_added.json", !known.empty());
  if (!known.empty()) {
    // Stored paths the client lacks, each once; `to_ship` views them here
    // (set elements never move) or, for changed ones, in the request.
    std::unordered_set<std::string> new_paths;
    std::vector<std::string_view> to_ship;
    std::vector<std::size_t> changed;
    store.stored_paths(index, [&](const StoredPath& stored) {
      std::string_view path = stored.path();
      std::optional<std::size_t> at = known.find(path);
      if (!at) {
        auto [it, inserted] = new_paths.emplace(path);
        if (inserted) to_ship.push_back(*it);
        return;
      }
      learnt[*at] |= kStored;
      std::optional<std::string_view> time = known.time(*at);
      if (!time || time->empty()) return;
      std::optional<std::string_view> stored_time = stored.modified();
      if (!stored_time) return;
      if (*stored_time != *time && !(learnt[*at] & kQueued)) {
        learnt[*at] |= kQueued;
        changed.push_back(*at);
      }
    });
    known.release_lookup();
    for (uint8_t flags : learnt) deleted_count += (flags & kStored) ? 0 : 1;
    std::size_t new_count = to_ship.size();
    for (std::size_t at : changed) to_ship.push_back(known.path(at));
    std::size_t changed_count = changed.size();

    std::vector<std::string_view> batch;
    for (std::string_view path : to_ship) {
      batch.push_back(path);
      if (batch.size() == kBatchSize) {
        ship_batch(store, index, batch, file);
        batch.clear();
      }
    }
    if (!batch.empty()) ship_batch(store, index, batch, file);
    if (changed_count > 0) {
      log_write("fetchFilesIndex: " + std::to_string(new_count) + " new + " + std::to_string(changed_count) +
                    " mtime-updated paths to ship",
                LogLevel::Info);
    }
  } else {
    store.all_entries(index, [&](const EntryRow& row) { file.add_entry(row); });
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
  store.done_reading(std::move(index));
}

void fetch_files_index(const Config& config, const std::string& account, std::string_view known_paths,
                       std::string_view known_times, const TextOutput& out) {
  IndexStore store;
  fetch_files_index(store, config, account, known_paths, known_times, out);
}

}  // namespace norrith
