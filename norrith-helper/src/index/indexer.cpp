// Account indexer: the tree scan lists and stats the folders (one listing
// per folder, one statx per entry and per sidecar) on every core while the
// stamps load; the walk takes the scanned folders in order, the stamp table
// decides what is written, the entry pipeline builds it (documents on its
// threads) and writes it in walk order, stale entries are removed at the
// end. An unchanged entry costs no allocation on the walk's thread.
#include "index/indexer.h"

#include "beneath.h"
#include "config.h"
#include "file_meta.h"
#include "fs_util.h"
#include "index/db.h"
#include "index/entry.h"
#include "index/entry_pipeline.h"
#include "index/kept_stamps.h"
#include "index/repair_marks.h"
#include "index/stamp_table.h"
#include "index/tree_scan.h"
#include "log.h"
#include "path_parts.h"
#include "paths.h"
#include "text.h"
#include "utf7.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norrith {

namespace {

// Deeper trees are cut here: the walk recurses once per level and holds the
// scanned folders of the levels above.
constexpr int kMaxFolderDepth = 1000;

// A long first indexing commits in chunks, so that a concurrent writer (the
// live watcher) never waits past its busy timeout: the span bounds that.
// Each commit is a full-text segment, in which a word shared by many rows
// (a document's words, above all) is stored once; larger chunks also leave
// fewer segments to merge: the keywords of the bench account cost SQLite
// 0.085 s at 2000 rows a commit and 0.049 s at 16384.
constexpr int kWritesPerTransaction = 16384;
constexpr auto kTransactionSpan = std::chrono::seconds(1);

constexpr std::string_view kSidecarSuffix = ".meta";

// Each BEGIN IMMEDIATE already waits out another writer for the busy timeout;
// after this many the refresh gives up and the next one starts over.
constexpr int kBeginAttempts = 3;

// A stamp time no file has: the entry is written whatever its times.
constexpr int64_t kRewrite = std::numeric_limits<int64_t>::min();
// The largest table kept between requests (about 60 bytes a stamp), and the
// share of it that must still be stored: removed paths stay in the table
// until it is next loaded from the database.
constexpr std::size_t kMostKeptStamps = 2 * 1000 * 1000;
constexpr std::size_t kLeastStoredShareDivisor = 2;

// Thrown by the refresh's writes when the index cannot be written; the
// refresh stops, its open transaction rolled back, and reports why.
struct RefreshStopped {
  std::string reason;
};

// Appends one component to a path; the old length, to restore it with resize.
std::size_t push_component(std::string& path, std::string_view name) {
  const std::size_t kept = path.size();
  if (!path.empty()) path.push_back('/');
  path.append(name);
  return kept;
}

struct RefreshState {
  StorageRoot storage;
  std::string storage_root;  // its path
  IndexWriter writer;
  EntryPipeline* pipeline = nullptr;  // builds what is written, in walk order
  TreeScan* scan = nullptr;           // lists and stats the folders ahead of the walk
  StampTable stamps;
  std::size_t seen = 0;                  // paths visited and not skipped
  std::vector<std::string> kept_folders;  // present but unlistable: entries below stay
  std::vector<std::string> kept_raw;      // the same folders' raw paths below the root
  std::optional<std::string> index_dir;   // the index directory when inside the storage root
  std::string disk_path;                  // of the entry at hand: on disk,
  std::string relative_path;              // and relative, decoded
  uint64_t changes = 0;
  uint64_t links_not_followed = 0;
  uint64_t links_met = 0;
  bool keywords = true;
  std::size_t max_document_text = 0;
  IndexedExtensions indexed;
  bool in_transaction = false;
  int writes_in_transaction = 0;
  std::chrono::steady_clock::time_point transaction_start;
  std::string account;
  WalkChanges* report = nullptr;  // what is written and removed, when asked for
  const std::atomic<bool>* stop = nullptr;  // a successor's build ends when this is set
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point next_progress;
  bool progress_logged = false;
};

// A long first indexing must be seen to move: an administrator watching a
// large account for minutes needs more than the line at its end.
constexpr auto kProgressInterval = std::chrono::seconds(10);

std::string progress_counts(const RefreshState& state) {
  return std::to_string(state.seen) + " entries walked, " + std::to_string(state.changes) + " written";
}

void report_progress(RefreshState& state) {
  const auto now = std::chrono::steady_clock::now();
  if (now < state.next_progress) return;
  state.next_progress = now + kProgressInterval;
  state.progress_logged = true;
  log_write("Indexing " + state.account + ": " + progress_counts(state), LogLevel::Info);
}

// The refresh takes the write lock only while it writes: a transaction opens
// (BEGIN IMMEDIATE, waiting out another writer) at the first write after a
// commit, and commits after a chunk of writes or a second, or before the
// refresh waits for a document's text, so a concurrent writer (the live
// watcher, another helper process) never waits past its busy timeout.
// Taking the lock up front also keeps a write from failing on a snapshot
// that another connection's commit made stale. Nothing is written without
// the lock.
// What every walk reads from the settings and the storage before it starts:
// the refresh and the watcher's walks of one path take the same.
void start_walk(RefreshState& state, const Config& config, std::string_view account, const std::string& storage_root) {
  state.account = account;
  state.started = std::chrono::steady_clock::now();
  state.next_progress = state.started + kProgressInterval;
  state.keywords = keywords_enabled(config);
  state.max_document_text = max_document_text(config);
  state.indexed = IndexedExtensions(config);
  state.storage = StorageRoot(storage_root, link_rule_from_setting(config.get("follow_links")));
  state.storage_root = storage_root;
  state.index_dir = index_dir_inside_storage(config);
}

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
  std::string reason;
  if (!commit(state.writer.db, &reason)) throw RefreshStopped{"cannot commit (" + reason + ")"};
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

// Writes the entry at `state.relative_path`, in the folder `folder_fd` whose
// raw path is `folder_path`, when its stamp differs from the fresh times.
void index_entry(RefreshState& state, int folder_fd, std::string_view folder_path, const ScannedEntry& item) {
  if (item.is_link && state.report != nullptr) {
    std::string& link = state.report->links.emplace_back(folder_path);
    push_component(link, item.name);
  }
  Stamp& stamp = state.stamps.find_or_add(state.relative_path);
  if (!stamp.seen) {
    stamp.seen = true;
    ++state.seen;
  }
  const int64_t modified = time_key(item.meta.modified_seconds);
  const int64_t meta_modified = item.has_sidecar ? time_key(item.sidecar_modified) : kNoTime;
  if (stamp.stored && stamp.modified == modified && stamp.meta_modified == meta_modified) return;

  EntrySource source;
  source.relative_path = state.relative_path;
  source.decoded_name = item.decoded_name;
  source.disk_path = state.disk_path;
  source.meta = item.meta;
  if (item.has_sidecar) {
    source.sidecar_meta.emplace();
    source.sidecar_meta->modified_seconds = item.sidecar_modified;
  }
  source.extract_keywords = state.keywords;
  source.max_document_text = state.max_document_text;
  source.indexed = &state.indexed;
  source.place.storage = &state.storage;
  source.place.account = state.storage_root;
  source.place.folder_path = folder_path;
  source.place.name = item.name;
  // The pipeline builds entries that extract text later on its threads,
  // when the walk has moved on and closed this folder.
  source.place.folder_fd = entry_extracts_text(source) ? -1 : folder_fd;
  state.pipeline->submit(std::move(source));
}

bool is_gone(int error) { return error == ENOENT || error == ENOTDIR; }

// A folder whose entries below stay as stored: by its decoded path (the
// stored paths below it) and its raw one (where to look again).
void keep_folder(RefreshState& state, std::string decoded, std::string raw) {
  state.kept_folders.push_back(std::move(decoded));
  state.kept_raw.push_back(std::move(raw));
}

// Writes the entries of a scanned folder and walks into its subfolders, in
// listing order: folders (each followed by what is below it), then files.
void walk_folder(RefreshState& state, ScannedFolder& folder) {
  if (state.stop != nullptr && *state.stop) throw RefreshStopped{"the helper is ending"};
  commit_if_due(state);  // a stretch of unchanged folders must not keep the write lock
  report_progress(state);
  state.links_not_followed += folder.links_not_followed;
  state.links_met += folder.links_met;
  if (!folder.listed) {
    // A folder that exists but cannot be listed keeps what is stored below it:
    // a passing error must not tell every sync client that the files are gone.
    keep_folder(state, state.relative_path, folder.raw_path);
    return;
  }

  for (ScannedSubfolder& subfolder : folder.folders) {
    if (subfolder.walk == ScannedSubfolder::Walk::kSkipped) continue;
    ScannedFolder* child =
        subfolder.walk == ScannedSubfolder::Walk::kEntered ? &state.scan->take(subfolder) : nullptr;
    // Removed since it was listed: gone like the names the listing no longer
    // holds, so the entries below it go too.
    const bool gone = child != nullptr && !child->opened() && is_gone(child->open_error);
    if (!gone) {
      const std::size_t relative_kept = push_component(state.relative_path, subfolder.entry.decoded_name);
      const std::size_t disk_kept = push_component(state.disk_path, subfolder.entry.name);
      index_entry(state, folder.fd(), folder.raw_path, subfolder.entry);
      if (child != nullptr && child->opened()) {
        walk_folder(state, *child);
      } else if (child != nullptr) {
        keep_folder(state, state.relative_path, child->raw_path);
      }
      state.disk_path.resize(disk_kept);
      state.relative_path.resize(relative_kept);
    }
    state.scan->release(subfolder);
  }
  for (const ScannedEntry& file : folder.files) {
    const std::size_t relative_kept = push_component(state.relative_path, file.decoded_name);
    if (!is_skipped(state.relative_path, file.decoded_name)) {
      const std::size_t disk_kept = push_component(state.disk_path, file.name);
      index_entry(state, folder.fd(), folder.raw_path, file);
      state.disk_path.resize(disk_kept);
    }
    state.relative_path.resize(relative_kept);
  }
  // Listed, but what they are cannot be read now (a folder that is listable
  // but not searchable, a mount that is away): what is stored for them and
  // below them stays, as for a folder that cannot be listed. The listing
  // keeps their decoded names only: the folder holding them is looked at again.
  for (std::string_view name : folder.unreadable) {
    const std::size_t relative_kept = push_component(state.relative_path, name);
    keep_folder(state, state.relative_path, folder.raw_path);
    state.relative_path.resize(relative_kept);
  }  if (state.report != nullptr) {
    for (std::string_view name : folder.links_unseen) {
      std::string& link = state.report->unseen_links.emplace_back(folder.raw_path);
      push_component(link, name);
    }
  }
}

// Runs the walk with its entry pipeline, then removes the stamped paths it
// did not meet (outside the folders it kept) and commits. Throws RefreshStopped.
template <typename Walk>
void write_walk(RefreshState& state, Walk&& walk, uint64_t& stale) {
  EntryPipeline pipeline(
      [&state](const FileEntry& entry, const std::string& meta_modified) {
        open_transaction_for_write(state);
        if (!write_entry(state.writer, entry, meta_modified)) write_failed(state);
        // The table follows the database, to be kept for the next refresh.
        Stamp& stamp = state.stamps.find_or_add(entry.path);
        stamp.modified = time_key_of_text(entry.date_modified);
        stamp.meta_modified = time_key_of_text(meta_modified);
        stamp.stored = true;
        note_write(state);
        if (state.report != nullptr) state.report->written.push_back(entry.path);
      },
      [&state] { commit_now(state); });
  state.pipeline = &pipeline;
  walk();
  pipeline.finish();
  state.pipeline = nullptr;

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
    stamp.stored = false;
    ++stale;
    note_write(state);
    if (state.report != nullptr) state.report->removed.emplace_back(path);
  });
  commit_now(state);
}

// Keeps the table, with its connection, for the account's next refresh when
// it is exactly what the database holds: no other connection committed
// during this refresh (the version read before the stamps is unchanged) and
// the file is still the one opened.
void keep_for_next_refresh(StampKeeper* keeper, AccountIndex& index, const std::string& configured_path,
                           StampTable& stamps, const std::optional<FileIdentity>& identity,
                           const std::optional<int64_t>& version_at_start, bool keepable) {
  if (keeper == nullptr || !keepable || !identity || !version_at_start || stamps.size() > kMostKeptStamps) return;
  const std::optional<int64_t> version_now = data_version(index.db.get());
  if (version_now != version_at_start || database_identity(index) != identity) return;
  const std::size_t stored = stamps.forget_seen();
  if (stored < stamps.size() / kLeastStoredShareDivisor) return;  // mostly paths removed since the load
  KeptStamps kept;
  kept.configured_path = configured_path;
  kept.database_path = index.database_path;
  kept.identity = *identity;
  kept.db = std::move(index.db);
  kept.data_version = *version_now;
  kept.stamps = std::move(stamps);
  keeper->keep(std::move(kept));
}

// How a refresh runs: on the account's index, or building its successor.
struct RefreshRun {
  bool successor = false;
  const std::atomic<bool>* stop = nullptr;  // checked between folders
  WalkReport* report = nullptr;             // told what the walk met, when given
  StampKeeper* keeper = nullptr;            // where the stamps are kept for the next refresh; none for a successor
  RepairMarks* marks = nullptr;             // the paths to write again; none for a successor (it writes every path)
};

std::atomic<bool> successors_stopping{false};

bool refresh_index(const Config& config, std::string_view account, const std::string& storage_root,
                   AccountIndex& index, std::optional<KeptStamps> kept, const std::string& configured_path,
                   const RefreshRun& run);

// Successors of indexes of the previous version are built one at a time, by
// one thread, in the order their accounts were first asked for: a node
// upgraded with many accounts reads their documents account by account
// while each old index goes on answering.
struct Successors {
  struct Job {
    Config config;
    std::string account;
    std::string account_directory;
    std::string storage_root;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> queue;
  std::set<std::string> pending;   // account directories queued or being built
  std::set<std::string> complete;  // built and closed, waiting to take the old one's place
  std::thread thread;
  bool running = false;            // the thread is working through the queue
};

Successors& successors() {
  static Successors* shared = new Successors;  // never destroyed: joined by stop_index_successors
  return *shared;
}

void build_successor(const Successors::Job& job) {
  AccountIndex index = open_successor_db(job.config, job.account_directory);
  if (!index.db) {
    log_write("[DB] index of " + job.account + " cannot be rebuilt: " + index.error, LogLevel::Error);
    return;
  }
  RefreshRun run;
  run.successor = true;
  run.stop = &successors_stopping;
  const bool built =
      refresh_index(job.config, job.account, job.storage_root, index, std::nullopt, index.database_path, run);
  const int folder = ::dup(index.folder.fd());
  index = AccountIndex{};  // the last connection closes: its log is folded into the file
  Successors& s = successors();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (built && !successors_stopping) {
      s.complete.insert(job.account_directory);
    } else if (folder >= 0) {
      discard_successor(folder);
    }
    s.pending.erase(job.account_directory);
  }
  if (folder >= 0) ::close(folder);
  s.changed.notify_all();
}

void work_through_successors() {
  Successors& s = successors();
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.queue.empty() && !successors_stopping) {
    Successors::Job job = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    build_successor(job);
    lock.lock();
  }
  for (const Successors::Job& job : s.queue) s.pending.erase(job.account_directory);
  s.queue.clear();
  s.running = false;
  s.changed.notify_all();
}

// The account's index is of the previous version: when its successor is
// complete it takes the old one's place and `index` is opened on it; else
// the successor is queued (once) and `index` stays the old one, which the
// refresh goes on keeping up to date.
void replace_outdated(const Config& config, std::string_view account, const std::string& account_directory,
                      const std::string& storage_root, AccountIndex& index, std::optional<KeptStamps>& kept) {
  Successors& s = successors();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.complete.erase(account_directory) > 0) {
    lock.unlock();
    kept.reset();  // its connection is to the old file
    const std::string path = index.database_path;
    std::string error;
    if (!take_successor(index, error)) {
      log_write("[DB] rebuilt index of " + std::string(account) + " not taken: " + error, LogLevel::Error);
      discard_successor(index.folder.fd());
    } else {
      log_write("[DB] rebuilt " + path + ": the new index is in use", LogLevel::Info);
    }
    index = open_account_db(config, account_directory, IndexOpening::Prepare);
    return;
  }
  if (successors_stopping || !s.pending.insert(account_directory).second) return;
  log_write("[DB] rebuilding " + index.database_path + ": its schema is not this helper's", LogLevel::Info);
  s.queue.push_back({config, std::string(account), account_directory, storage_root});
  if (s.running) return;
  if (s.thread.joinable()) s.thread.join();  // it has finished its last queue
  s.running = true;
  s.thread = std::thread(work_through_successors);
}

}  // namespace

void wait_for_index_successors() {
  Successors& s = successors();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait(lock, [&] { return !s.running; });
  if (s.thread.joinable()) s.thread.join();
}

void stop_index_successors() {
  successors_stopping = true;
  wait_for_index_successors();
}

bool refresh_account(const Config& config, std::string_view account, StampKeeper& keeper, RepairMarks& marks,
                     WalkReport* report) {
  std::optional<std::string> account_directory = account_dir(config, account);
  if (!account_directory) return true;
  const std::string storage_root = join_path(*account_directory, "account.web");
  if (!is_directory(storage_root)) return true;

  // What the last refresh kept is checked, and let go when it no longer
  // holds, before the database is opened again.
  const std::string configured_path = index_database_path(config, account);
  std::optional<KeptStamps> kept = keeper.take(configured_path);
  AccountIndex index = open_account_db(config, *account_directory, IndexOpening::Prepare);
  if (index.db && index.outdated) replace_outdated(config, account, *account_directory, storage_root, index, kept);
  RefreshRun run;
  run.report = report;
  run.keeper = &keeper;
  run.marks = &marks;
  if (report != nullptr) report->outdated = index.outdated;
  const bool complete = refresh_index(config, account, storage_root, index, std::move(kept), configured_path, run);
  if (report != nullptr) report->complete = complete;
  return complete;
}

namespace {

bool refresh_index(const Config& config, std::string_view account, const std::string& storage_root,
                   AccountIndex& index, std::optional<KeptStamps> kept, const std::string& configured_path,
                   const RefreshRun& run) {
  if (!run.successor) {
    log_write("Syncing files for " + std::string(account) + ", db=" +
                  (index.database_path.empty() ? configured_path : index.database_path),
              LogLevel::Info);
  }
  auto refuse = [&](const std::string& reason) {
    log_write("[DB] index of " + std::string(account) + " cannot be used: " + reason, LogLevel::Error);
    return false;
  };
  if (!index.db) return refuse(index.error.empty() ? "no index folder" : index.error);

  RefreshState state;
  start_walk(state, config, account, storage_root);
  state.stop = run.stop;

  // The folders are listed and stat'd from here on, while the stamps load.
  std::optional<TreeScan> scan;
  std::optional<FileMeta> root_meta;
  if (state.storage.is_open()) root_meta = read_file_meta(state.storage.fd(), ".");
  if (root_meta) {
    TreeScan::Options options;
    options.storage = &state.storage;
    options.index_dir = state.index_dir;
    options.threads = scan_threads();
    options.max_depth = kMaxFolderDepth;
    scan.emplace(std::move(options), std::make_pair(root_meta->device, root_meta->inode));
  }

  // The table kept from this account's last refresh, when nothing else has
  // written the database since; else the stamps as stored. The version is
  // read before the stamps are: a commit by another connection after it
  // keeps this refresh's table from being kept.
  const std::optional<FileIdentity> identity = database_identity(index);
  if (kept && (identity != kept->identity || kept->database_path != index.database_path)) kept.reset();
  bool keepable = identity.has_value();
  std::optional<int64_t> version_at_start;
  if (kept) {
    index.db = std::move(kept->db);  // the connection just opened closes
    state.stamps = std::move(kept->stamps);
    version_at_start = kept->data_version;
  } else {
    version_at_start = data_version(index.db.get());
    std::string damage;
    StampCheck check = StampCheck::Unreadable;
    state.stamps = load_stamps(index.db.get(), damage, check);
    if (!damage.empty()) {
      keepable = false;  // the file is another one now
      if (!rebuild_account_db(index, damage)) return refuse(index.error);
      state.stamps = load_stamps(index.db.get(), damage, check);
    }
    if (check == StampCheck::Disagree) {
      // Rows that no stamp covers would never be removed, and stamps without
      // rows would keep entries out: the index starts over, as after a schema
      // change.
      log_write("[DB] rebuilding " + index.database_path + ": its rows and stamps disagree", LogLevel::Info);
      if (!reset_index(index.db.get())) {
        return refuse(std::string("cannot empty it: ") + sqlite3_errmsg(index.db.get()));
      }
      state.stamps = load_stamps(index.db.get(), damage, check);
    }
    if (check != StampCheck::Agree) return refuse(std::string("cannot read it: ") + sqlite3_errmsg(index.db.get()));
  }
  sqlite3* db = index.db.get();
  state.writer = make_index_writer(db);

  // Paths whose live change could not be written are written again (into
  // the index in use: a successor writes every path anyway).
  std::vector<std::string> repairs;
  if (run.marks != nullptr) repairs = run.marks->take(account);
  for (const std::string& path : repairs) {
    Stamp& stamp = state.stamps.find_or_add(path);
    if (stamp.stored) stamp.modified = kRewrite;
  }

  uint64_t stale = 0;
  try {
    write_walk(state, [&] {
      if (scan) {
        state.scan = &*scan;
        state.disk_path = storage_root;
        ScannedFolder& root = scan->take_root();
        if (root.opened()) {
          walk_folder(state, root);
        } else {
          keep_folder(state, "", "");
        }
      } else {
        keep_folder(state, "", "");
      }
    }, stale);
  } catch (const RefreshStopped& stopped) {
    rollback(db);
    for (std::string& path : repairs) run.marks->mark(account, std::move(path));
    log_write("[DB] refresh of " + std::string(account) + " stopped: " + stopped.reason, LogLevel::Error);
    return false;
  }
  state.writer = IndexWriter{};  // its statements go before the connection can
  keep_for_next_refresh(run.keeper, index, configured_path, state.stamps, identity, version_at_start,
                        keepable && !run.successor);
  if (stale > 0) log_write("Removed " + std::to_string(stale) + " stale entries", LogLevel::Info);
  if (run.report != nullptr) run.report->links_met = state.links_met > 0;
  if (state.links_not_followed > 0 && state.storage.rule() == LinkRule::kStorage) {
    log_write("Links leading outside the storage not followed: " + std::to_string(state.links_not_followed),
              LogLevel::Info);
  }

  if (state.progress_logged || run.successor) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - state.started;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
    log_write("Indexing " + state.account + " finished: " + progress_counts(state) + " in " + seconds + " s",
              LogLevel::Info);
  }
  if (!run.successor) {
    log_write("Sync complete: " + std::to_string(state.changes) + " changes, " + std::to_string(state.seen) +
                  " total files/folders",
              LogLevel::Info);
  }
  return true;
}

}  // namespace

PathWalk refresh_path(const Config& config, sqlite3* db, const std::string& storage_root, std::string_view raw_path,
                      WalkChanges& changes, std::string& error) {
  RefreshState state;
  start_walk(state, config, storage_root, storage_root);
  state.report = &changes;
  if (!state.storage.is_open()) return PathWalk::kDone;  // nothing left to index
  const std::optional<FileMeta> root_meta = read_file_meta(state.storage.fd(), ".");
  if (!root_meta) return PathWalk::kUnreadable;

  // The path is followed from the root as the walk would reach it: each
  // folder on the way must be one the walk enters. The first component that
  // is not leaves the path without an entry.
  std::vector<std::string> components;
  for (std::string_view rest = raw_path; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    if (slash != 0) components.emplace_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  std::string relative;       // decoded
  std::string parent_raw;     // the folder holding the target, raw
  std::string target_raw;
  std::vector<std::pair<uint64_t, uint64_t>> above{{root_meta->device, root_meta->inode}};
  DirectoryHandle parent;
  int parent_fd = state.storage.fd();
  Lookup target;
  std::string target_decoded;
  const bool whole = components.empty();  // the storage root: no entry of its own
  bool present = true;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    std::string decoded = decode_mailbox_name(to_valid_utf8(name));
    push_component(relative, decoded);
    push_component(target_raw, name);
    if (!present) continue;
    Lookup found = state.storage.look_up(parent_fd, parent_raw, name.c_str());
    if (found.found == Found::kUnreadable) return PathWalk::kUnreadable;
    const bool last = i + 1 == components.size();
    const bool skipped = is_skipped_name(decoded) ||
                         (found.meta.is_directory && (is_skipped(target_raw, "") ||
                                                      (state.index_dir && is_path_or_below(target_raw, *state.index_dir)))) ||
                         (!found.meta.is_directory && is_skipped(relative, decoded));
    if (last && !skipped && found.is_link && found.found != Found::kEntry) changes.unseen_links.push_back(target_raw);
    if (found.found != Found::kEntry || skipped || (!last && !found.meta.is_directory)) {
      present = false;
      continue;
    }
    if (last) {
      target = found;
      target_decoded = std::move(decoded);
      continue;
    }
    const std::pair<uint64_t, uint64_t> identity{found.meta.device, found.meta.inode};
    if (static_cast<int>(i) + 1 >= kMaxFolderDepth || std::ranges::find(above, identity) != above.end()) {
      present = false;  // an entry the walk does not enter: nothing below it
      continue;
    }
    DirectoryHandle next = state.storage.open_folder(parent_fd, parent_raw, name.c_str(), found.is_link);
    if (!next.is_open()) {
      if (!is_gone(errno)) return PathWalk::kUnreadable;
      present = false;
      continue;
    }
    above.push_back(identity);
    parent = std::move(next);
    parent_fd = parent.fd();
    push_component(parent_raw, name);
  }

  if (!load_stamps_of(db, relative, state.stamps)) {
    error = std::string("cannot read the stamps (") + sqlite3_errmsg(db) + ")";
    return PathWalk::kFailed;
  }
  state.writer = make_index_writer(db);
  if (!state.writer.complete()) {
    error = std::string("cannot prepare its statements (") + sqlite3_errmsg(db) + ")";
    state.writer = IndexWriter{};
    return PathWalk::kFailed;
  }

  std::optional<TreeScan> scan;
  if (whole) {
    target.meta = *root_meta;
    target.meta.is_directory = true;
  }
  const bool enter = present && target.meta.is_directory &&
                     (whole || (static_cast<int>(components.size()) < kMaxFolderDepth &&
                                std::ranges::find(above, std::make_pair(target.meta.device, target.meta.inode)) ==
                                    above.end()));
  if (enter) {
    TreeScan::Options options;
    options.storage = &state.storage;
    options.index_dir = state.index_dir;
    options.threads = scan_threads();
    options.max_depth = kMaxFolderDepth;
    options.root_path = target_raw;
    options.root_depth = static_cast<int>(components.size());
    options.above = above;
    scan.emplace(std::move(options), std::make_pair(target.meta.device, target.meta.inode));
  }

  uint64_t stale = 0;
  PathWalk outcome = PathWalk::kDone;
  try {
    write_walk(state, [&] {
      if (!present) return;  // only removals
      state.relative_path = relative;
      state.disk_path = whole ? storage_root : join_path(storage_root, target_raw);
      if (scan) state.scan = &*scan;
      if (whole) {
        ScannedFolder& root = scan->take_root();
        if (root.opened()) {
          walk_folder(state, root);
        } else {
          keep_folder(state, "", "");
        }
        return;
      }
      ScannedEntry item;
      item.name = components.back();
      item.decoded_name = target_decoded;
      item.is_link = target.is_link;
      item.meta = target.meta;
      const std::string sidecar_name = components.back() + std::string(kSidecarSuffix);
      Lookup sidecar = state.storage.look_up(parent_fd, parent_raw, sidecar_name.c_str());
      if (sidecar.found == Found::kEntry) {
        item.has_sidecar = true;
        item.sidecar_modified = sidecar.meta.modified_seconds;
      }
      index_entry(state, parent_fd, parent_raw, item);
      if (!scan) return;
      ScannedFolder& root = scan->take_root();
      if (root.opened()) {
        walk_folder(state, root);
      } else {
        keep_folder(state, relative, target_raw);
      }
    }, stale);
  } catch (const RefreshStopped& stopped) {
    rollback(db);
    error = stopped.reason;
    outcome = PathWalk::kFailed;
  }
  changes.unlisted = std::move(state.kept_raw);
  state.writer = IndexWriter{};
  return outcome;
}

}  // namespace norrith
