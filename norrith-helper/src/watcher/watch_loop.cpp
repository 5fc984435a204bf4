// Watch thread and silence watchdog.
#include "watcher/watch_loop.h"

#include "file_meta.h"
#include "fs_util.h"
#include "log.h"
#include "path_parts.h"
#include "watcher/apply.h"
#include "index/kept_connections.h"
#include "watcher/unwritten_changes.h"
#include "watcher/watch_backend.h"
#include "watcher/watch_scope.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

namespace norrith {

namespace {

using Clock = std::chrono::steady_clock;

void touch(LastEventTime& last_event) {
  std::lock_guard<std::mutex> lock(last_event.mutex);
  last_event.at = Clock::now();
}

// The notifier's handler holds the only sender, so the channel reports a
// disconnection exactly when the notifier has let go of its handler.
std::pair<BatchHandler, Receiver<NotifierBatch>> make_batch_channel() {
  // Named members, not a structured binding: clang before 16 cannot capture a binding.
  std::pair<Sender<NotifierBatch>, Receiver<NotifierBatch>> channel = make_channel<NotifierBatch>();
  BatchHandler handler = [sender = std::move(channel.first)](NotifierBatch batch) { sender.send(std::move(batch)); };
  return {std::move(handler), std::move(channel.second)};
}

using Identity = std::pair<uint64_t, uint64_t>;  // device and inode

// True when the folder the link `name` in `folder_fd` leads to is watched by
// its own path in the storage root `root` (real path `real_root`, found on
// the first link met): inside the root, in no unwatched folder. inotify
// names a folder by the path it was first watched by; reached through a
// link first, its changes would be named by the link's path, which still
// names them once the link is gone.
bool watched_by_own_path(int folder_fd, const char* name, const std::string& root, std::string& real_root,
                         const std::vector<std::string>& unwatched) {
  char buffer[PATH_MAX];
  if (real_root.empty()) {
    if (::realpath(root.c_str(), buffer) == nullptr) return false;
    real_root = buffer;
  }
  const std::string link = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
  if (::realpath(link.c_str(), buffer) == nullptr) return false;
  const std::string_view target(buffer);
  if (target.size() <= real_root.size() + 1 || !is_path_or_below(target, real_root)) return false;
  const std::string_view raw = target.substr(real_root.size() + 1);
  return std::ranges::none_of(unwatched, [&](const std::string& folder) { return is_path_or_below(raw, folder); });
}

// Watches the open folder `folder_fd` (raw path `raw_folder`, `disk_path` on
// disk) and, when it is watched for its own entries only (the folders that
// appear in it are then watched by the notifier), the folders in it.
void watch_folder(Notifier& notifier, const StorageRoot& storage, int folder_fd, const std::string& disk_path,
                  const std::string& raw_folder, const std::vector<std::string>& unwatched,
                  std::vector<Identity>& descent, std::size_t& count, const std::string& root,
                  std::string& real_root) {
  std::string error;  // a failed watch is only left uncounted
  if (!is_watched_flat(raw_folder, unwatched)) {
    if (notifier.watch(disk_path, true, error)) ++count;
    return;
  }
  if (notifier.watch_except(disk_path, unwatched_below(raw_folder, unwatched), error)) ++count;

  std::vector<std::string> names;
  list_directory(folder_fd, names);
  for (const std::string& name : names) {
    Lookup found = storage.look_up(folder_fd, raw_folder, name.c_str());
    if (found.found != Found::kEntry || !found.meta.is_directory) continue;
    std::string child = raw_folder.empty() ? name : raw_folder + "/" + name;
    if (std::ranges::any_of(unwatched, [&](const std::string& skip) { return is_path_or_below(child, skip); })) {
      continue;
    }
    const Identity identity{found.meta.device, found.meta.inode};
    if (std::ranges::find(descent, identity) != descent.end()) continue;  // a link back up the tree
    if (found.is_link && watched_by_own_path(folder_fd, name.c_str(), root, real_root, unwatched)) continue;
    DirectoryHandle folder = storage.open_folder(folder_fd, raw_folder, name.c_str(), found.is_link);
    if (!folder.is_open()) continue;
    descent.push_back(identity);
    watch_folder(notifier, storage, folder.fd(), join_path(disk_path, name), child, unwatched, descent, count, root,
                 real_root);
    descent.pop_back();
  }
}

void apply_events(const WatchThreadInput& input, std::vector<ChangeEvent>& events, UnwrittenChanges& unwritten,
                  KeptConnections& connections) {
  std::vector<std::string> paths;
  for (ChangeEvent& event : events) {
    if (event.rescan) {
      // Changes there went unseen: the hub's clients are told, and the
      // watcher walks the place itself.
      mark_rescan(*input.pending, input.lookup, event.paths);
      input.repairs->queue(input.lookup, event.paths);
      if (input.sync) input.sync->doubt(event.paths);
      continue;
    }
    std::ranges::move(event.paths, std::back_inserter(paths));
  }
  if (!paths.empty()) {
    unwritten.apply(input.config, paths, input.lookup, *input.pending, connections, &input.repairs->unread());
  }
}

void report_errors(const WatchThreadInput& input, const NotifierBatch& batch) {
  for (const std::string& error : batch.errors) log_write("[Watcher] notify error: " + error, LogLevel::Error);
  mark_every_rescan(*input.pending, input.lookup);
  input.repairs->queue(input.lookup, {});
  if (input.sync) input.sync->doubt({});
}

// Changes given up may be missing from the index: walked again, and no
// request is answered from it before its account's next walk.
void queue_given_up(const WatchThreadInput& input, UnwrittenChanges& unwritten) {
  if (std::vector<std::string> given_up = unwritten.take_given_up(); !given_up.empty()) {
    input.repairs->queue(input.lookup, given_up);
    if (input.sync) input.sync->doubt(given_up);
  }
}

// What the watch thread still holds for the root's account, besides what
// RequestSync knows: a reason to walk, or empty.
std::string held_for(const WatchThreadInput& input, const UnwrittenChanges& unwritten, const std::string& root) {
  if (unwritten.holds_below(root)) return "a change is still to be written";
  if (input.repairs->holds(root)) return "the watcher's own walk of it is queued";
  const UnreadFolders& unread = input.repairs->unread();
  auto waits = [&](const auto& by_root) {
    auto found = by_root.find(root);
    return found != by_root.end() && !found->second.empty();
  };
  if (waits(unread.by_root) || waits(unread.changes_by_root)) return "a folder of it waits to be read again";
  if (!input.sync->follows_links()) return {};
  // The link map and unseen links are this thread's: read here, never by
  // the request thread.
  if (!unread.links_found.contains(root)) return "the watcher has not listed its links";
  auto of_root = [&](const auto& by_root) {
    auto found = by_root.find(root);
    return found != by_root.end() ? &found->second : nullptr;
  };
  return links_standing(of_root(unread.links_by_root), of_root(unread.unseen_links_by_root),
                        unwatched_folders(input.config));
}

// Answers the requests waiting for these cookies: every change read before
// them has been applied.
void answer_cookies(const WatchThreadInput& input, const UnwrittenChanges& unwritten,
                    const std::vector<std::string>& cookies) {
  if (!input.sync || cookies.empty()) return;
  for (const auto& [cookie, root] : input.sync->awaited(cookies)) {
    input.sync->answer(cookie, held_for(input, unwritten, root));
  }
}

enum class ReceiveEnd { kRearmDue, kBroken, kStopped };

// Receives and applies batches until a re-arm is due (kRearmDue), or errors
// arrive or the notifier side of the channel is gone (kBroken).
ReceiveEnd receive_until_rearm(Receiver<NotifierBatch>& receiver, const WatchThreadInput& input,
                               Clock::time_point armed_at, UnwrittenChanges& unwritten,
                               KeptConnections& connections) {
  NotifierBatch batch;
  while (Clock::now() - armed_at < input.rearm_period) {
    if (input.stop && input.stop->requested()) return ReceiveEnd::kStopped;
    RepairQueue& repairs = *input.repairs;
    unwritten.retry_due(input.config, input.lookup, *input.pending, connections, Clock::now(), &repairs.unread());
    queue_given_up(input, unwritten);
    // One walk between windows: the changes arriving meanwhile wait in the
    // channel and are applied after it, reading the disk anew.
    repairs.run_one(input.config, *input.pending, connections);
    connections.close_idle(Clock::now());
    ReceiveStatus status = receiver.receive(repairs.empty() ? kReceiveWait : Clock::duration::zero(), batch);
    if (status == ReceiveStatus::Timeout) continue;
    if (status == ReceiveStatus::Disconnected) {
      log_write("[Watcher] debouncer channel disconnected — rebuilding", LogLevel::Error);
      return ReceiveEnd::kBroken;
    }
    if (!batch.errors.empty()) {
      report_errors(input, batch);
      return ReceiveEnd::kBroken;
    }
    touch(*input.last_event);
    // The windows that queued up while the previous ones were applied go
    // together: one transaction per account for all of them. An error batch
    // among them ends the arming once the windows before it are applied.
    std::vector<ChangeEvent> events = std::move(batch.events);
    std::vector<std::string> cookies = std::move(batch.cookies);
    bool errors_follow = false;
    while (receiver.receive(Clock::duration::zero(), batch) == ReceiveStatus::Item) {
      if (!batch.errors.empty()) {
        errors_follow = true;
        break;
      }
      std::ranges::move(batch.events, std::back_inserter(events));
      std::ranges::move(batch.cookies, std::back_inserter(cookies));
    }
    apply_events(input, events, unwritten, connections);
    queue_given_up(input, unwritten);
    answer_cookies(input, unwritten, cookies);
    if (errors_follow) {
      report_errors(input, batch);
      return ReceiveEnd::kBroken;
    }
  }
  return ReceiveEnd::kRearmDue;
}

void log_armed(std::size_t count) {
  log_write("[Watcher] armed " + std::to_string(count) + " watches (private/index,IM,logs excluded; debounce " +
                std::to_string(kDebounce.count()) + " ms); re-arm every " + std::to_string(kRearmPeriod.count()) + "s",
            LogLevel::Info);
}

}  // namespace

std::size_t register_watches(Notifier& notifier, const std::vector<WatchRoot>& roots,
                             const std::vector<std::string>& unwatched, LinkRule rule) {
  // A notifier that marks whole file systems needs no walk.
  if (std::optional<std::size_t> marks = notifier.watch_trees(roots, unwatched)) return *marks;
  std::size_t count = 0;
  for (const WatchRoot& root : roots) {
    StorageRoot storage(root.root, rule);
    std::optional<FileMeta> root_meta;
    if (storage.is_open()) root_meta = read_file_meta(storage.fd(), ".");
    if (!root_meta) {
      std::string error;  // counted as the flat walk would: the root's own watch
      if (notifier.watch(root.root, false, error)) ++count;
      continue;
    }
    std::vector<Identity> descent{{root_meta->device, root_meta->inode}};
    std::string real_root;
    watch_folder(notifier, storage, storage.fd(), root.root, "", unwatched, descent, count, root.root, real_root);
  }
  return count;
}

void mark_every_rescan(PendingMap& pending, const RootLookup& lookup) {
  std::lock_guard<std::mutex> lock(pending.mutex);
  for (const WatchRoot& root : lookup) pending.accounts[root.account].rescan = true;
}

void mark_rescan(PendingMap& pending, const RootLookup& lookup, const std::vector<std::string>& paths) {
  if (paths.empty()) {
    mark_every_rescan(pending, lookup);
    return;
  }
  std::lock_guard<std::mutex> lock(pending.mutex);
  for (const std::string& path : paths) {
    if (const WatchRoot* owner = find_owning_root(lookup, path)) pending.accounts[owner->account].rescan = true;
  }
}

ArmingEnd run_one_arming(const WatchThreadInput& input, const NotifierFactory& create) {
  // Requests vouch only for what this arming sees, and only once it is in place.
  struct DisarmedAtEnds {
    RequestSync* sync;
    explicit DisarmedAtEnds(RequestSync* s) : sync(s) {
      if (sync != nullptr) sync->disarmed();
    }
    ~DisarmedAtEnds() {
      if (sync != nullptr) sync->disarmed();
    }
  } disarmed_at_ends{input.sync.get()};
  auto [handler, receiver] = make_batch_channel();
  std::string error;
  std::unique_ptr<Notifier> notifier = create(kDebounce, std::move(handler), error);
  if (!notifier) {
    log_write("[Watcher] create debouncer failed: " + error + " — retry " + std::to_string(kRetryPause.count()) + "s",
              LogLevel::Error);
    return ArmingEnd::RetryLater;
  }

  std::size_t count = register_watches(*notifier, input.registration, unwatched_folders(input.config),
                                       link_rule_from_setting(input.config.get("follow_links")));
  if (count == 0) {
    log_write("[Watcher] no account roots watched — retry " + std::to_string(kRetryPause.count()) + "s",
              LogLevel::Error);
    notifier->stop();
    return ArmingEnd::RetryLater;
  }
  touch(*input.last_event);
  // Before the line that says so: a walk that starts once it is read vouches.
  if (input.sync) {
    std::string cookie_error;
    notifier->watch_cookies(input.sync->cookie_folder(), cookie_error);
    input.sync->armed(notifier->take_unwatched(), std::move(cookie_error));
  }
  log_armed(count);
  // The links there are, listed at each arming before any change is
  // applied: the changes and walks since keep them exact. A link made or
  // removed between two armings is seen by nothing else, and the requests
  // answered from this arming build on the map.
  UnreadFolders& unread = input.repairs->unread();
  for (const WatchRoot& root : input.registration) find_links(input.config, root, unread);

  UnwrittenChanges unwritten;
  KeptConnections& connections = *input.connections;
  // Whatever ends this arming, the kept connections close (after the changes are given up).
  struct CloseAtEnd {
    KeptConnections& kept;
    ~CloseAtEnd() { kept.close_all(); }
  } close_at_end{connections};
  // Whatever ends this arming, the changes still kept are given up.
  struct GiveUpAtEnd {
    UnwrittenChanges& kept;
    const WatchThreadInput& input;
    ~GiveUpAtEnd() {
      kept.give_up(input.lookup, *input.pending);
      queue_given_up(input, kept);
    }
  } give_up_at_end{unwritten, input};
  Clock::time_point armed_at = Clock::now();
  ReceiveEnd end;
  while ((end = receive_until_rearm(receiver, input, armed_at, unwritten, connections)) == ReceiveEnd::kRearmDue) {
    log_write("[Watcher] re-arming (re-registering kernel handles)", LogLevel::Info);
    const std::optional<std::size_t> marks = notifier->rearm();
    if (!marks || *marks == 0) {
      notifier->stop();
      return ArmingEnd::Rearm;  // built again; the channel goes with its receiver, queued batches with it
    }
    // Folders that refused a watch in place are not seen now: their
    // accounts walk again (arming anew would leave them unarmed instead).
    if (std::vector<std::string> refused = notifier->take_unwatched(); input.sync && !refused.empty()) {
      input.sync->doubt(refused);
    }
    touch(*input.last_event);
    log_armed(*marks);
    armed_at = Clock::now();
  }
  notifier->stop();
  if (end == ReceiveEnd::kStopped) {
    connections.close_all();
    return ArmingEnd::Stopped;
  }
  log_write("[Watcher] re-arming (re-registering kernel handles)", LogLevel::Info);
  return ArmingEnd::Rearm;
}

bool WatchStop::request_and_wait(std::chrono::steady_clock::duration bound) {
  requested_ = true;
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [this] { return done_; });
}

void WatchStop::mark_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  changed_.notify_all();
}

void run_watch_thread(const WatchThreadInput& input) {
  // Done whichever way the thread ends, so that the end of the process never
  // waits for a thread that is gone.
  struct DoneAtEnd {
    WatchStop* stop;
    ~DoneAtEnd() {
      if (stop != nullptr) stop->mark_done();
    }
  } done_at_end{input.stop.get()};
  const NotifierFactory create = choose_notifier(input.config, input.registration);
  for (;;) {
    const ArmingEnd end = run_one_arming(input, create);
    if (end == ArmingEnd::Stopped || (input.stop && input.stop->requested())) return;
    if (end == ArmingEnd::RetryLater) std::this_thread::sleep_for(kRetryPause);
  }
}

void run_silence_watchdog(LastEventTime& last_event) {
  for (;;) {
    std::this_thread::sleep_for(kSilenceThreshold);
    Clock::duration silent;
    {
      std::lock_guard<std::mutex> lock(last_event.mutex);
      silent = Clock::now() - last_event.at;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silent).count();
    if (seconds >= kSilenceThreshold.count()) {
      log_write("[Watcher] silence-watchdog: no events for " + std::to_string(seconds) +
                    " s — next re-arm should recover",
                LogLevel::Info);
    }
  }
}

}  // namespace norrith
