// Account indexer: one listing per folder and one statx per entry and per
// sidecar; the stamp table decides what is written, the entry pipeline builds
// it (documents on its threads) and writes it in walk order, stale entries
// are removed at the end. Names, paths and listings live in buffers reused
// from folder to folder, so that an unchanged entry costs no allocation.
#include "index/indexer.h"

#include "beneath.h"
#include "config.h"
#include "file_meta.h"
#include "fs_util.h"
#include "index/db.h"
#include "index/entry.h"
#include "index/entry_pipeline.h"
#include "index/repair_marks.h"
#include "index/stamp_table.h"
#include "log.h"
#include "paths.h"
#include "text.h"
#include "utf7.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <string>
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

constexpr std::string_view kSidecarSuffix = ".meta";

// Each BEGIN IMMEDIATE already waits out another writer for the busy timeout;
// after this many the refresh gives up and the next one starts over.
constexpr int kBeginAttempts = 3;

// A stamp time no file has: the entry is written whatever its times.
constexpr int64_t kRewrite = std::numeric_limits<int64_t>::min();

// Thrown by the refresh's writes when the index cannot be written; the
// refresh stops, its open transaction rolled back, and reports why.
struct RefreshStopped {
  std::string reason;
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_path_or_below(std::string_view path, std::string_view folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

// Appends one component to a path; the old length, to restore it with resize.
std::size_t push_component(std::string& path, std::string_view name) {
  const std::size_t kept = path.size();
  if (!path.empty()) path.push_back('/');
  path.append(name);
  return kept;
}

// One listed name that may become an entry.
struct ListedEntry {
  std::string_view name;          // as stored on disk, followed by a NUL in the listing
  std::string_view decoded_name;  // `name` itself when it needs no decoding
  std::size_t decoded_offset = 0;  // where the decoded name lies in the listing's buffer
  std::size_t decoded_length = 0;
  bool decoded_apart = false;      // the decoded name differs from the stored one
  bool is_link = false;            // followed under the link rule
  std::optional<FileMeta> meta;
};

// What the walk keeps of one folder while it is inside it; one per depth,
// reused by every folder at that depth.
struct FolderListing {
  NameList names;
  std::string decoded;                           // decoded names that differ from the stored ones
  std::vector<std::string_view> sidecar_owners;  // names followed by ".meta" in `names`, sorted
  std::vector<ListedEntry> candidates;
  std::vector<ListedEntry> folders;
  std::vector<ListedEntry> files;
  std::vector<ListedEntry> unreadable;  // listed, but their metadata cannot be read now
};

struct RefreshState {
  StorageRoot storage;
  IndexWriter writer;
  EntryPipeline* pipeline = nullptr;  // builds what is written, in walk order
  StampTable stamps;
  std::size_t seen = 0;                  // paths visited and not skipped
  std::vector<std::string> kept_folders;  // present but unlistable: entries below stay
  std::optional<std::string> index_dir;   // the index directory when inside the storage root
  std::vector<std::pair<uint64_t, uint64_t>> descent;  // device and inode of the folders being walked
  std::deque<FolderListing> listings;    // by depth; a deque keeps them in place while it grows
  std::string disk_path;                  // of the entry at hand: on disk,
  std::string raw_path;                   // relative as stored,
  std::string relative_path;              // and relative, decoded
  uint64_t changes = 0;
  uint64_t links_not_followed = 0;
  bool keywords = true;
  bool in_transaction = false;
  int writes_in_transaction = 0;
  std::chrono::steady_clock::time_point transaction_start;
};

// The refresh takes the write lock only while it writes: a transaction opens
// (BEGIN IMMEDIATE, waiting out another writer) at the first write after a
// commit, and commits after a chunk of writes or a second, or before the
// refresh waits for a document's text, so a concurrent writer (the live
// watcher, another helper process) never waits past its busy timeout.
// Taking the lock up front also keeps a write from failing on a snapshot
// that another connection's commit made stale. Nothing is written without
// the lock.
void open_transaction_for_write(RefreshState& state) {
  if (state.in_transaction) return;
  for (int attempt = 1; !begin_write(state.writer.db); ++attempt) {
    if (attempt == kBeginAttempts) {
      throw RefreshStopped{std::string("the index stays locked by another writer (") +
                           sqlite3_errmsg(state.writer.db) + ")"};
    }
  }
  state.in_transaction = true;
  state.writes_in_transaction = 0;
  state.transaction_start = std::chrono::steady_clock::now();
}

void commit_now(RefreshState& state) {
  if (!state.in_transaction) return;
  state.in_transaction = false;
  if (!commit(state.writer.db)) {
    throw RefreshStopped{std::string("cannot commit (") + sqlite3_errmsg(state.writer.db) + ")"};
  }
}

void commit_if_due(RefreshState& state) {
  if (!state.in_transaction) return;
  if (state.writes_in_transaction < kWritesPerTransaction &&
      std::chrono::steady_clock::now() - state.transaction_start < kTransactionSpan) {
    return;
  }
  commit_now(state);
}

// A write that failed takes its whole transaction with it: rows and stamps
// stay together, and the next refresh writes those entries again.
void write_failed(RefreshState& state) {
  std::string reason = std::string("cannot write (") + sqlite3_errmsg(state.writer.db) + ")";
  rollback(state.writer.db);
  state.in_transaction = false;
  throw RefreshStopped{std::move(reason)};
}

void note_write(RefreshState& state) {
  ++state.changes;
  ++state.writes_in_transaction;
  commit_if_due(state);
}

bool is_skipped_folder_path(const RefreshState& state, std::string_view raw_path) {
  return is_skipped(raw_path, "") || (state.index_dir && is_path_or_below(raw_path, *state.index_dir));
}

// The name of the sidecar of `name` (a NUL-terminated listing name), or null.
const char* sidecar_of(const FolderListing& listing, std::string_view name) {
  auto it = std::lower_bound(listing.sidecar_owners.begin(), listing.sidecar_owners.end(), name);
  return it != listing.sidecar_owners.end() && *it == name ? it->data() : nullptr;
}

// Sorts a folder's listing into its folders and files, each in listing
// order: sidecars apart, names decoded, skipped names dropped before their
// metadata is read. Names gone since the listing and links the rule does not
// follow are dropped: they are not entries.
void sort_listing(RefreshState& state, int folder_fd, FolderListing& listing) {
  listing.decoded.clear();
  listing.sidecar_owners.clear();
  listing.candidates.clear();
  listing.folders.clear();
  listing.files.clear();
  listing.unreadable.clear();

  for (std::size_t i = 0; i < listing.names.size(); ++i) {
    std::string_view name = listing.names[i];
    if (ends_with(name, kSidecarSuffix)) {
      // The owner's name starts where its sidecar's does, so the owner view's
      // data is the sidecar's NUL-terminated name.
      listing.sidecar_owners.push_back(name.substr(0, name.size() - kSidecarSuffix.size()));
      continue;  // sidecars are never entries
    }
    ListedEntry item;
    item.name = name;
    const bool valid = is_valid_utf8(name);
    if (!valid || name.find('&') != std::string_view::npos) {
      item.decoded_apart = true;
      item.decoded_offset = listing.decoded.size();
      append_decoded_mailbox_name(valid ? name : std::string_view(to_valid_utf8(name)), listing.decoded);
      item.decoded_length = listing.decoded.size() - item.decoded_offset;
    }
    listing.candidates.push_back(item);
  }
  std::sort(listing.sidecar_owners.begin(), listing.sidecar_owners.end());

  // The decoded buffer no longer moves: the views can be made.
  for (ListedEntry& item : listing.candidates) {
    item.decoded_name = item.decoded_apart
                            ? std::string_view(listing.decoded).substr(item.decoded_offset, item.decoded_length)
                            : item.name;
    if (is_skipped_name(item.decoded_name)) continue;
    Lookup found = state.storage.look_up(folder_fd, state.raw_path, item.name.data());
    switch (found.found) {
      case Found::kEntry:
        item.meta = found.meta;
        item.is_link = found.is_link;
        (found.meta.is_directory ? listing.folders : listing.files).push_back(item);
        break;
      case Found::kNotFollowed:
        ++state.links_not_followed;
        break;
      case Found::kUnreadable:
        listing.unreadable.push_back(item);
        break;
      case Found::kAbsent:
        break;
    }
  }
}

// Writes the entry at `state.relative_path`, in the folder `folder_fd` whose
// raw path is `folder_path`, when its stamp differs from the fresh times.
void index_entry(RefreshState& state, int folder_fd, std::string_view folder_path, const FolderListing& listing,
                 const ListedEntry& item) {
  Stamp& stamp = state.stamps.find_or_add(state.relative_path);
  if (!stamp.seen) {
    stamp.seen = true;
    ++state.seen;
  }
  const bool stored = stamp.stored;
  const int64_t stored_modified = stamp.modified;
  const int64_t stored_meta_modified = stamp.meta_modified;

  std::optional<FileMeta> sidecar_meta;
  if (const char* sidecar = sidecar_of(listing, item.name)) {
    Lookup found = state.storage.look_up(folder_fd, folder_path, sidecar);
    if (found.found == Found::kEntry) sidecar_meta = found.meta;
  }
  const int64_t modified = item.meta ? time_key(item.meta->modified_seconds) : kNoTime;
  const int64_t meta_modified = sidecar_meta ? time_key(sidecar_meta->modified_seconds) : kNoTime;
  if (stored && stored_modified == modified && stored_meta_modified == meta_modified) return;

  EntrySource source;
  source.relative_path = state.relative_path;
  source.decoded_name = item.decoded_name;
  source.disk_path = state.disk_path;
  source.meta = item.meta;
  source.sidecar_meta = sidecar_meta;
  source.extract_keywords = state.keywords;
  source.place.storage = &state.storage;
  source.place.folder_path = folder_path;
  source.place.name = item.name;
  // The pipeline builds entries that extract text later on its threads,
  // when the walk has moved on and closed this folder.
  source.place.folder_fd = entry_extracts_text(source) ? -1 : folder_fd;
  state.pipeline->submit(std::move(source));
}

bool is_gone(int error) { return error == ENOENT || error == ENOTDIR; }

void walk_folder(RefreshState& state, int folder_fd, int depth) {
  commit_if_due(state);  // a stretch of unchanged folders must not keep the write lock
  if (state.listings.size() <= static_cast<std::size_t>(depth)) state.listings.emplace_back();
  FolderListing& listing = state.listings[static_cast<std::size_t>(depth)];
  if (!list_directory(folder_fd, listing.names)) {
    // A folder that exists but cannot be listed keeps what is stored below it:
    // a passing error must not tell every sync client that the files are gone.
    state.kept_folders.push_back(state.relative_path);
    return;
  }
  sort_listing(state, folder_fd, listing);

  for (const ListedEntry& folder : listing.folders) {
    const std::size_t raw_kept = push_component(state.raw_path, folder.name);
    if (!is_skipped_folder_path(state, state.raw_path)) {
      const std::string_view folder_path = std::string_view(state.raw_path).substr(0, raw_kept);
      const std::pair<uint64_t, uint64_t> identity{folder.meta->device, folder.meta->inode};
      // A link back up the tree, or the depth cut: the folder is an entry,
      // nothing below it is walked.
      const bool enter = depth + 1 < kMaxFolderDepth &&
                         std::find(state.descent.begin(), state.descent.end(), identity) == state.descent.end();
      DirectoryHandle child;
      if (enter) child = state.storage.open_folder(folder_fd, folder_path, folder.name.data(), folder.is_link);
      // Removed since it was looked at: gone like the names the listing no
      // longer holds, so the entries below it go too.
      const bool gone = enter && !child.is_open() && is_gone(errno);
      if (!gone) {
        const std::size_t relative_kept = push_component(state.relative_path, folder.decoded_name);
        const std::size_t disk_kept = push_component(state.disk_path, folder.name);
        index_entry(state, folder_fd, folder_path, listing, folder);
        if (child.is_open()) {
          state.descent.push_back(identity);
          walk_folder(state, child.fd(), depth + 1);
          state.descent.pop_back();
        } else if (enter) {
          state.kept_folders.push_back(state.relative_path);
        }
        state.disk_path.resize(disk_kept);
        state.relative_path.resize(relative_kept);
      }
    }
    state.raw_path.resize(raw_kept);
  }
  for (const ListedEntry& file : listing.files) {
    const std::size_t relative_kept = push_component(state.relative_path, file.decoded_name);
    if (!is_skipped(state.relative_path, file.decoded_name)) {
      const std::size_t disk_kept = push_component(state.disk_path, file.name);
      index_entry(state, folder_fd, state.raw_path, listing, file);
      state.disk_path.resize(disk_kept);
    }
    state.relative_path.resize(relative_kept);
  }
  // Listed, but what they are cannot be read now (a folder that is listable
  // but not searchable, a mount that is away): what is stored for them and
  // below them stays, as for a folder that cannot be listed.
  for (const ListedEntry& item : listing.unreadable) {
    const std::size_t relative_kept = push_component(state.relative_path, item.decoded_name);
    state.kept_folders.push_back(state.relative_path);
    state.relative_path.resize(relative_kept);
  }
}

}  // namespace

bool is_skipped_name(std::string_view name) {
  return (!name.empty() && name[0] == '$') || name == "pubcal" || name == "profile.vcf" ||
         ends_with(name, kSidecarSuffix);
}

bool is_skipped(std::string_view relative_path, std::string_view name) {
  if (is_skipped_name(name)) return true;
  for (std::string_view folder : {"private/index", "private/IM", "private/logs"}) {
    if (is_path_or_below(relative_path, folder)) return true;
  }
  return false;
}

bool refresh_account(const Config& config, std::string_view account) {
  std::optional<std::string> account_directory = account_dir(config, account);
  if (!account_directory) return true;
  const std::string storage_root = join_path(*account_directory, "account.web");
  if (!is_directory(storage_root)) return true;

  AccountIndex index = open_account_db(config, *account_directory, IndexOpening::Prepare);
  log_write("Syncing files for " + std::string(account) + ", db=" +
                (index.database_path.empty() ? index_database_path(config, account) : index.database_path),
            LogLevel::Info);
  auto refuse = [&](const std::string& reason) {
    log_write("[DB] index of " + std::string(account) + " cannot be used: " + reason, LogLevel::Error);
    return false;
  };
  if (!index.db) return refuse(index.error.empty() ? "no index folder" : index.error);

  RefreshState state;
  std::string damage;
  StampCheck check = StampCheck::Unreadable;
  state.stamps = load_stamps(index.db.get(), damage, check);
  if (!damage.empty()) {
    if (!rebuild_account_db(index, damage)) return refuse(index.error);
    state.stamps = load_stamps(index.db.get(), damage, check);
  }
  if (check == StampCheck::Disagree) {
    // Rows that no stamp covers would never be removed, and stamps without
    // rows would keep entries out: the index starts over, as after a schema
    // change.
    log_write("[DB] rebuilding " + index.database_path + ": its rows and stamps disagree", LogLevel::Info);
    if (!reset_index(index.db.get())) return refuse(std::string("cannot empty it: ") + sqlite3_errmsg(index.db.get()));
    state.stamps = load_stamps(index.db.get(), damage, check);
  }
  if (check != StampCheck::Agree) return refuse(std::string("cannot read it: ") + sqlite3_errmsg(index.db.get()));
  sqlite3* db = index.db.get();
  state.keywords = keywords_enabled(config);
  state.storage = StorageRoot(storage_root, link_rule_from_setting(config.get("follow_links")));
  state.index_dir = index_dir_inside_storage(config);
  state.writer = make_index_writer(db);

  // Paths whose live change could not be written are written again.
  std::vector<std::string> repairs = take_repair_marks(account);
  for (const std::string& path : repairs) {
    Stamp& stamp = state.stamps.find_or_add(path);
    if (stamp.stored) stamp.modified = kRewrite;
  }

  uint64_t stale = 0;
  try {
    EntryPipeline pipeline(
        [&state](const FileEntry& entry, const std::string& meta_modified) {
          open_transaction_for_write(state);
          if (!write_entry(state.writer, entry, meta_modified)) write_failed(state);
          note_write(state);
        },
        [&state] { commit_now(state); });
    state.pipeline = &pipeline;

    std::optional<FileMeta> root_meta;
    if (state.storage.is_open()) root_meta = read_file_meta(state.storage.fd(), ".");
    if (root_meta) {
      state.descent.emplace_back(root_meta->device, root_meta->inode);
      state.disk_path = storage_root;
      walk_folder(state, state.storage.fd(), 0);
    } else {
      state.kept_folders.push_back("");
    }
    pipeline.finish();

    state.stamps.for_each([&](std::string_view path, Stamp& stamp) {
      if (!stamp.stored || stamp.seen) return;
      bool kept = false;
      for (const std::string& folder : state.kept_folders) {
        if (folder.empty() || is_path_or_below(path, folder)) kept = true;
      }
      if (kept) {
        stamp.seen = true;
        ++state.seen;
        return;
      }
      open_transaction_for_write(state);
      if (!remove_entry(state.writer, path)) write_failed(state);
      ++stale;
      note_write(state);
    });
    commit_now(state);
  } catch (const RefreshStopped& stopped) {
    rollback(db);
    for (std::string& path : repairs) mark_for_repair(account, std::move(path));
    log_write("[DB] refresh of " + std::string(account) + " stopped: " + stopped.reason, LogLevel::Error);
    return false;
  }
  if (stale > 0) log_write("Removed " + std::to_string(stale) + " stale entries", LogLevel::Info);
  if (state.links_not_followed > 0 && state.storage.rule() == LinkRule::kStorage) {
    log_write("Links leading outside the storage not followed: " + std::to_string(state.links_not_followed),
              LogLevel::Info);
  }

  log_write("Sync complete: " + std::to_string(state.changes) + " changes, " + std::to_string(state.seen) +
                " total files/folders",
            LogLevel::Info);
  return true;
}

}  // namespace norrith
