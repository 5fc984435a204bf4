// Account indexer: one listing and one statx per entry, the stamp map decides
// what is written, stale entries are removed at the end.
#include "index/indexer.h"

#include "config.h"
#include "file_meta.h"
#include "fs_util.h"
#include "index/db.h"
#include "index/entry.h"
#include "log.h"
#include "paths.h"
#include "text.h"
#include "utf7.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace norrith {

namespace {

// Deeper trees are cut here: the walk recurses once per level and holds one
// directory descriptor per level.
constexpr int kMaxFolderDepth = 1000;

// A long first indexing commits in chunks, so that a concurrent writer (the
// live watcher) never waits past its busy timeout.
constexpr int kWritesPerTransaction = 2000;
constexpr auto kTransactionSpan = std::chrono::seconds(1);

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_path_or_below(std::string_view path, std::string_view folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string join_relative(const std::string& prefix, std::string_view name) {
  std::string path;
  path.reserve(prefix.size() + 1 + name.size());
  if (!prefix.empty()) path.append(prefix).push_back('/');
  path.append(name);
  return path;
}

struct RefreshState {
  IndexWriter writer;
  StampMap stamps;
  std::unordered_set<std::string> new_paths;  // seen paths without a stored stamp
  std::size_t seen_stored = 0;                // seen paths with a stored stamp
  std::vector<std::string> kept_folders;      // present but unlistable: entries below stay
  std::optional<std::string> index_dir;       // the index directory when inside the storage root
  std::vector<std::pair<uint64_t, uint64_t>> descent;  // device and inode of the folders being walked
  uint64_t changes = 0;
  bool keywords = true;
  int writes_in_transaction = 0;
  std::chrono::steady_clock::time_point transaction_start;
};

// Records the path as seen and returns its stored stamp, if any.
const StoredStamp* mark_seen(RefreshState& state, const std::string& path) {
  auto it = state.stamps.find(path);
  if (it == state.stamps.end()) {
    state.new_paths.insert(path);
    return nullptr;
  }
  if (!it->second.seen) {
    it->second.seen = true;
    ++state.seen_stored;
  }
  return &it->second;
}

void note_write(RefreshState& state) {
  ++state.changes;
  auto now = std::chrono::steady_clock::now();
  if (++state.writes_in_transaction >= kWritesPerTransaction || now - state.transaction_start >= kTransactionSpan) {
    commit_transaction(state.writer.db);
    begin_transaction(state.writer.db);
    state.writes_in_transaction = 0;
    state.transaction_start = now;
  }
}

bool is_skipped_folder_path(const RefreshState& state, std::string_view raw_path) {
  return is_skipped(raw_path, "") || (state.index_dir && is_path_or_below(raw_path, *state.index_dir));
}

struct ListedEntry {
  const std::string* name;  // as stored on disk, owned by the folder's listing
  std::string decoded_name;
  std::optional<FileMeta> meta;
};

void walk_folder(RefreshState& state, int folder_fd, const std::string& disk_path, const std::string& raw_prefix,
                 const std::string& decoded_prefix, int depth);

// Writes the entry when its stamp differs from the fresh times.
void index_entry(RefreshState& state, int folder_fd, const std::string& disk_path, const ListedEntry& item,
                 const std::string& relative_path, const std::unordered_set<std::string_view>& sidecars) {
  const StoredStamp* stamp = mark_seen(state, relative_path);
  std::optional<FileMeta> sidecar_meta;
  std::string sidecar_name = *item.name + ".meta";
  if (sidecars.count(sidecar_name)) sidecar_meta = read_file_meta(folder_fd, sidecar_name.c_str());

  std::string modified = item.meta ? format_file_time(item.meta->modified_seconds) : std::string();
  std::string meta_modified = sidecar_meta ? format_file_time(sidecar_meta->modified_seconds) : std::string();
  if (stamp && stamp->date_modified == modified && stamp->meta_modified == meta_modified) return;

  EntrySource source;
  source.relative_path = relative_path;
  source.decoded_name = item.decoded_name;
  source.disk_path = join_path(disk_path, *item.name);
  source.meta = item.meta;
  source.sidecar_meta = sidecar_meta;
  source.extract_keywords = state.keywords;
  FileEntry entry = build_entry(source, meta_modified);
  write_entry(state.writer, entry, meta_modified);
  note_write(state);
}

void descend(RefreshState& state, int folder_fd, const std::string& disk_path, const ListedEntry& folder,
             const std::string& raw_path, const std::string& relative_path, int depth) {
  std::pair<uint64_t, uint64_t> identity{folder.meta->device, folder.meta->inode};
  for (const auto& ancestor : state.descent) {
    if (ancestor == identity) return;  // a link back up the tree
  }
  if (depth + 1 >= kMaxFolderDepth) return;
  DirectoryHandle child = open_directory(folder_fd, folder.name->c_str());
  if (!child.is_open()) {
    state.kept_folders.push_back(relative_path);
    return;
  }
  state.descent.push_back(identity);
  walk_folder(state, child.fd(), join_path(disk_path, *folder.name), raw_path, relative_path, depth + 1);
  state.descent.pop_back();
}

void walk_folder(RefreshState& state, int folder_fd, const std::string& disk_path, const std::string& raw_prefix,
                 const std::string& decoded_prefix, int depth) {
  std::vector<std::string> names;
  if (!list_directory(folder_fd, names)) {
    // A folder that exists but cannot be listed keeps what is stored below it:
    // a passing error must not tell every sync client that the files are gone.
    state.kept_folders.push_back(decoded_prefix);
    return;
  }

  std::unordered_set<std::string_view> sidecars;
  for (const std::string& name : names) {
    if (ends_with(name, ".meta")) sidecars.insert(name);
  }

  std::vector<ListedEntry> folders;
  std::vector<ListedEntry> files;
  for (const std::string& name : names) {
    if (ends_with(name, ".meta")) continue;  // sidecars are never entries
    ListedEntry item;
    item.name = &name;
    item.decoded_name = decode_mailbox_name(to_valid_utf8(name));
    if (is_skipped_name(item.decoded_name)) continue;
    item.meta = read_file_meta(folder_fd, name.c_str());
    (item.meta && item.meta->is_directory ? folders : files).push_back(std::move(item));
  }

  for (const ListedEntry& folder : folders) {
    std::string raw_path = join_relative(raw_prefix, *folder.name);
    if (is_skipped_folder_path(state, raw_path)) continue;
    std::string relative_path = join_relative(decoded_prefix, folder.decoded_name);
    index_entry(state, folder_fd, disk_path, folder, relative_path, sidecars);
    descend(state, folder_fd, disk_path, folder, raw_path, relative_path, depth);
  }
  for (const ListedEntry& file : files) {
    std::string relative_path = join_relative(decoded_prefix, file.decoded_name);
    if (is_skipped(relative_path, file.decoded_name)) continue;
    index_entry(state, folder_fd, disk_path, file, relative_path, sidecars);
  }
}

}  // namespace

bool is_skipped_name(std::string_view name) {
  return (!name.empty() && name[0] == '$') || name == "pubcal" || name == "profile.vcf" || ends_with(name, ".meta");
}

bool is_skipped(std::string_view relative_path, std::string_view name) {
  if (is_skipped_name(name)) return true;
  for (std::string_view folder : {"private/index", "private/IM", "private/logs"}) {
    if (is_path_or_below(relative_path, folder)) return true;
  }
  return false;
}

void refresh_account(const Config& config, std::string_view account) {
  std::optional<std::string> account_directory = account_dir(config, account);
  if (!account_directory) return;
  const std::string storage_root = join_path(*account_directory, "account.web");
  if (!is_directory(storage_root)) return;

  const std::string database_path = index_database_path(config, account);
  log_write("Syncing files for " + std::string(account) + ", db=" + database_path, LogLevel::Info);
  Connection db = ensure_db(database_path);
  if (!db) return;

  RefreshState state;
  std::string damage;
  state.stamps = load_stamps(db.get(), damage);
  if (!damage.empty()) {
    db.reset();
    db = rebuild_db(database_path, damage);
    if (!db) return;
    state.stamps = load_stamps(db.get(), damage);
  }
  state.keywords = keywords_enabled(config);
  state.index_dir = index_dir_inside_storage(config);
  state.writer = make_index_writer(db.get());
  begin_transaction(db.get());
  state.transaction_start = std::chrono::steady_clock::now();

  DirectoryHandle root = open_directory(storage_root);
  std::optional<FileMeta> root_meta = read_file_meta(storage_root);
  if (root.is_open() && root_meta) {
    state.descent.emplace_back(root_meta->device, root_meta->inode);
    walk_folder(state, root.fd(), storage_root, "", "", 0);
  } else {
    state.kept_folders.push_back("");
  }

  uint64_t stale = 0;
  for (auto& [path, stamp] : state.stamps) {
    if (stamp.seen) continue;
    bool kept = false;
    for (const std::string& folder : state.kept_folders) {
      if (folder.empty() || is_path_or_below(path, folder)) kept = true;
    }
    if (kept) {
      stamp.seen = true;
      ++state.seen_stored;
      continue;
    }
    remove_entry(state.writer, path);
    ++stale;
    note_write(state);
  }
  if (stale > 0) log_write("Removed " + std::to_string(stale) + " stale entries", LogLevel::Info);
  commit_transaction(db.get());

  std::size_t total = state.seen_stored + state.new_paths.size();
  log_write("Sync complete: " + std::to_string(state.changes) + " changes, " + std::to_string(total) +
                " total files/folders",
            LogLevel::Info);
}

}  // namespace norrith
