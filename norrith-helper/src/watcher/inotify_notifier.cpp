// The change notifier on Linux inotify. One inotify instance serves every
// watch of the notifier (the kernel counts instances and watches per user,
// and all accounts share the server's user). One worker thread waits on the
// instance and on a wake-up eventfd, keeps the watch table in step as folders
// come and go, feeds the debouncer and hands each tick's settled changes to
// the handler.
//
// A re-arm happens in place, on the same instance, while the worker goes on
// reading: it walks the watched trees again and adds each folder's watch
// (the kernel gives the descriptor it has for a watched folder, a new one
// otherwise), so the table is confirmed entry by entry, a folder whose watch
// stands for a place it left gets a watch of its own where it lies, and the
// watches of folders the walk no longer finds are removed. A folder it had
// to watch anew is owed a report: the worker reads the queue to its end
// after the walk, and a folder whose arrival was among those events was
// armed and reported by it as usual; any other is named in a rescan (its
// changes went unseen). A folder that refuses a watch is handed over as
// unwatched; any other failure makes the caller build a new notifier.
#include "watcher/notifier.h"

#include "log.h"
#include "unique_fd.h"
#include "watcher/debouncer.h"
#include "watcher/kernel_notifier.h"
#include "watcher/notifier_support.h"
#include "watcher/watch_table.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace norrith {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

constexpr std::string_view kWatchLimitMessage =
    "[Watcher] inotify watch limit reached (fs.inotify.max_user_watches); some folders are not "
    "watched";

// A read that leaves this much of the buffer free emptied the queue: the
// kernel hands out whole events, each at most this long.
constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
// Reads of the queue after a re-arm before what is still queued counts as
// lost (a file system busy without pause).
constexpr int kMostRearmReads = 64;

// The old path of a rename, kept until its new path is read.
struct MoveSource {
  uint32_t cookie;
  std::string path;
};

class InotifyNotifier final : public KernelNotifier {
 public:
  InotifyNotifier(UniqueFd inotify_fd, UniqueFd wake_fd, std::chrono::milliseconds debounce, BatchHandler handler)
      : KernelNotifier(std::move(wake_fd), debounce, std::move(handler)), inotify_fd_(std::move(inotify_fd)) {}

  ~InotifyNotifier() override { stop(); }

  bool watch(const std::string& directory, bool recursive, std::string& error) override {
    const std::string path = without_trailing_slashes(directory);
    int failure = 0;
    if (add_watch(path, recursive, Links::Follow, failure) == AddResult::Failed) {
      error = error_text("cannot watch " + path, failure);
      note_unwatched(path);
      return false;
    }
    note_top(path, recursive ? TopMode::kRecursive : TopMode::kOwn, nullptr);
    if (recursive) watch_subtree(path, nullptr, Clock::now());
    return true;
  }

  bool watch_except(const std::string& directory, const std::vector<std::string>& excluded,
                    std::string& error) override {
    const std::string path = without_trailing_slashes(directory);
    const std::vector<std::string>* except = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      except = intern(excluded);
    }
    int failure = 0;
    if (add_watch(path, false, Links::Follow, failure, except) == AddResult::Failed) {
      error = error_text("cannot watch " + path, failure);
      note_unwatched(path);
      return false;
    }
    note_top(path, TopMode::kArmsExcept, except);
    return true;
  }

  // Walks the watched trees again on the same instance (see the top of this
  // file). The number of top folders watched, as registration counts them;
  // nothing when a watch failed for another reason than a refusal or the
  // folder's absence (the watch limit), or once stopped.
  std::optional<std::size_t> rearm() override {
    std::vector<Top> tops;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!inotify_fd_.is_open() || stopping_) return std::nullopt;
      table_.begin_round();
      tops = tops_;
    }
    RearmWalk walk;
    std::size_t count = 0;
    for (const Top& top : tops) {
      if (rearm_top(top, walk)) ++count;
      if (walk.cannot) return std::nullopt;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!inotify_fd_.is_open() || stopping_) return std::nullopt;
      for (int descriptor : table_.take_unconfirmed()) ::inotify_rm_watch(inotify_fd_.fd(), descriptor);
      if (cookie_watch_ < 0 && !cookie_folder_.empty()) {
        cookie_watch_ = ::inotify_add_watch(inotify_fd_.fd(), cookie_folder_.c_str(), IN_CREATE | IN_ONLYDIR);
      }
      std::ranges::move(walk.refused, std::back_inserter(unwatched_));
      rearm_read_due_ = true;
    }
    wake();
    return count;
  }

  // The cookie folder's watch is one more watch of the same instance, so
  // its events share the one queue with every other folder's: a cookie's
  // creation is read after every change completed before it.
  bool watch_cookies(const std::string& folder, std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int descriptor =
        inotify_fd_.is_open() ? ::inotify_add_watch(inotify_fd_.fd(), folder.c_str(), IN_CREATE | IN_ONLYDIR) : -1;
    if (descriptor < 0) {
      error = error_text("cannot watch " + folder, inotify_fd_.is_open() ? errno : EBADF);
      return false;
    }
    cookie_watch_ = descriptor;
    cookie_folder_ = folder;
    return true;
  }

  std::vector<std::string> take_unwatched() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(unwatched_, {});
  }

 private:
  void note_unwatched(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    unwatched_.push_back(path);
  }

  enum class AddResult { Added, AlreadyWatched, Failed };
  // The folders the caller names may be reached through links; the ones
  // found below them never are.
  enum class Links { Follow, DontFollow };

  // The modes a folder is watched in by its caller: with everything below
  // it, for its own entries arming the folders that appear in it except the
  // excluded ones, or for its own entries alone.
  enum class TopMode { kOwn, kArmsExcept, kRecursive };
  struct Top {
    std::string path;
    TopMode mode = TopMode::kOwn;
    const std::vector<std::string>* except = nullptr;
  };

  // What a re-arm's walk found besides the table's entries.
  struct RearmWalk {
    std::vector<std::string> refused;  // folders not in the table that refused a watch
    bool cannot = false;               // a watch failed otherwise: a new notifier is built
  };

  void note_top(const std::string& path, TopMode mode, const std::vector<std::string>* except) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A map beside the list: arming registers every account's folders, and
    // a search of the list per registration made arming quadratic.
    auto [known, inserted] = top_index_.try_emplace(path, tops_.size());
    if (inserted) {
      tops_.push_back(Top{path, mode, except});
      top_directories_.push_back(path);
      return;
    }
    // As the table does: a folder watched again only gains.
    Top& top = tops_[known->second];
    if (mode > top.mode) {
      top.mode = mode;
      top.except = except;
    }
  }

  void mark_stopping() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }

  // Confirms the watch of one folder the re-arm met (under the lock, as
  // add_watch). Nothing when it has none now.
  std::optional<WatchTable::Confirmed> confirm_watch(const std::string& path, bool recursive,
                                                     const std::vector<std::string>* except, Links links,
                                                     RearmWalk& walk) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inotify_fd_.is_open()) {
      walk.cannot = true;
      return std::nullopt;
    }
    const uint32_t mask = links == Links::Follow ? kWatchMask : kWatchMask | IN_DONT_FOLLOW;
    int descriptor = ::inotify_add_watch(inotify_fd_.fd(), path.c_str(), mask);
    std::optional<WatchTable::Confirmed> verdict;
    if (descriptor >= 0) {
      verdict = links == Links::Follow ? table_.confirm_named(descriptor, path, recursive, except)
                                       : table_.confirm(descriptor, path, recursive, except);
    }
    if (verdict == WatchTable::Confirmed::kMoved) {
      // Its watch stands for the place it left, unseen or not read yet: a
      // descriptor of its own for where it lies now, as the worker gives a
      // folder that arrives, so that the old one's trailing events (its
      // move included) find nothing.
      table_.remove(descriptor);
      ::inotify_rm_watch(inotify_fd_.fd(), descriptor);
      descriptor = ::inotify_add_watch(inotify_fd_.fd(), path.c_str(), mask);
      verdict = descriptor >= 0 ? std::optional(table_.confirm(descriptor, path, recursive, except)) : std::nullopt;
    }
    if (descriptor < 0) {
      const int failure = errno;
      if (failure == ENOENT || failure == ENOTDIR || failure == ELOOP) return std::nullopt;  // gone
      if (failure != EACCES) {
        if (failure == ENOSPC && !watch_limit_logged_) {
          watch_limit_logged_ = true;
          log_write(kWatchLimitMessage, LogLevel::Error);
        }
        walk.cannot = true;
      } else if (table_.watches(path)) {
        // Closed since it was watched: its watch and those below it go on
        // reporting, and no walk could check them now.
        table_.confirm_subtree(path);
      } else {
        walk.refused.push_back(path);
      }
      return std::nullopt;
    }
    return verdict;
  }

  // Confirms a top folder and what its mode watches below it; true when it
  // is watched.
  bool rearm_top(const Top& top, RearmWalk& walk) {
    const bool recursive = top.mode == TopMode::kRecursive;
    const std::optional<WatchTable::Confirmed> confirmed =
        confirm_watch(top.path, recursive, top.except, Links::Follow, walk);
    if (!confirmed) return false;
    if (*confirmed == WatchTable::Confirmed::kThisRound || top.mode == TopMode::kOwn) return true;
    rearm_below(top.path, recursive ? nullptr : top.except, walk);
    return true;
  }

  // Confirms the folders below `path` (watched itself) as they would be
  // armed on arrival: all of them when `except` is null, otherwise as
  // rule_for_new_folder() says. Each watch comes before its folder's
  // listing, as at arming; a folder that cannot be listed keeps the entries
  // below it.
  void rearm_below(const std::string& path, const std::vector<std::string>* except, RearmWalk& walk) {
    walk_below_no_follow(
        path,
        [&](const std::string& child, bool is_folder) {
          if (!is_folder || walk.cannot) return false;
          if (except == nullptr) {
            const std::optional<WatchTable::Confirmed> confirmed =
                confirm_watch(child, true, nullptr, Links::DontFollow, walk);
            return confirmed && *confirmed != WatchTable::Confirmed::kThisRound;
          }
          const std::string_view name = std::string_view(child).substr(child.rfind('/') + 1);
          const NewFolderRule rule = rule_for_new_folder(false, except, name);
          if (!rule.armed) return false;
          const std::optional<WatchTable::Confirmed> confirmed =
              confirm_watch(child, rule.except == nullptr, rule.except, Links::DontFollow, walk);
          if (confirmed && *confirmed != WatchTable::Confirmed::kThisRound) rearm_below(child, rule.except, walk);
          return false;
        },
        [&](const std::string& folder, int error) {
          if (error == ENOENT || error == ENOTDIR) return;
          std::lock_guard<std::mutex> lock(mutex_);
          table_.confirm_subtree(folder);
        });
  }

  // The worker's answer to a wake-up: -1 when stop() came; after a re-arm,
  // the queue is read to its end (every event queued before the re-arm's
  // walk ended, so each folder that arrived meanwhile has been armed and
  // reported by its own event), then the folders the re-arm had to watch
  // anew and no event reported are named in a rescan.
  int take_wake_up(Debouncer& debouncer) {
    uint64_t wakes = 0;
    [[maybe_unused]] ssize_t taken = ::read(wake_fd(), &wakes, sizeof wakes);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return -1;
      if (!rearm_read_due_) return inotify_fd_.fd();
      rearm_read_due_ = false;
    }
    bool drained = false;
    for (int reads = 0; reads < kMostRearmReads && !drained; ++reads) {
      const std::optional<std::size_t> bytes = read_events(debouncer);
      if (!bytes) return -1;
      drained = *bytes + kLargestEvent <= read_buffer().size();
    }
    if (!drained) events_lost_ = true;
    std::vector<std::string> unreported;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unreported = table_.take_unreported();
    }
    for (const std::string& folder : unreported) note_unseen(folder, 0);
    return inotify_fd_.fd();
  }

  void release_kernel_side() override {
    std::lock_guard<std::mutex> lock(mutex_);
    inotify_fd_.reset();  // releases every watch at once
    close_wake_fd();
  }

  std::vector<std::string> watched_roots() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return top_directories_;
  }

  // `appeared`: the folder was met where it lies now, without a link, in a
  // folder that appeared (the worker's arming); see below.
  AddResult add_watch(const std::string& path, bool recursive, Links links, int& failure,
                      const std::vector<std::string>* arms_except = nullptr, bool appeared = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inotify_fd_.is_open()) {
      failure = EBADF;
      return AddResult::Failed;
    }
    // Under the lock, so the worker never reads an event of a descriptor
    // that is not in the table yet.
    const uint32_t mask = links == Links::Follow ? kWatchMask : kWatchMask | IN_DONT_FOLLOW;
    int descriptor = ::inotify_add_watch(inotify_fd_.fd(), path.c_str(), mask);
    if (descriptor >= 0 && appeared) {
      const WatchedDirectory* known = table_.find(descriptor);
      if (known != nullptr && known->path != path) {
        // A folder moved here before the event of its old place was read:
        // the kernel gives its old descriptor, whose path is the old one, and
        // the old place's queued move drops that descriptor with everything
        // below it. A descriptor of its own for the place it lies now; the
        // old one's trailing events then find nothing.
        table_.remove(descriptor);
        ::inotify_rm_watch(inotify_fd_.fd(), descriptor);
        descriptor = ::inotify_add_watch(inotify_fd_.fd(), path.c_str(), mask);
      }
    }
    if (descriptor < 0) {
      failure = errno;
      if (failure == ENOSPC && !watch_limit_logged_) {
        watch_limit_logged_ = true;
        log_write(kWatchLimitMessage, LogLevel::Error);
      }
      return AddResult::Failed;
    }
    if (table_.add(descriptor, path, recursive, arms_except)) return AddResult::Added;
    // A re-arm watched it before its arrival was read: reported now, as if
    // this were its first watch.
    if (appeared && table_.claim(descriptor)) return AddResult::Added;
    return AddResult::AlreadyWatched;
  }

  // Caller holds `mutex_`. The one stored copy of an excluded-folder list:
  // every account's root (and every account's `private`) shares one.
  const std::vector<std::string>* intern(const std::vector<std::string>& excluded) {
    return &*exclusion_lists_.insert(excluded).first;
  }

  // How a folder named `name` that appeared in a watched folder is watched:
  // nothing when it is not (the parent watches its own entries only, or the
  // folder is excluded); otherwise `except` is null for a watch of
  // everything beneath it, or the excluded folders below it.
  struct NewFolderRule {
    bool armed = false;
    const std::vector<std::string>* except = nullptr;
  };

  NewFolderRule rule_for_new_folder(bool parent_recursive, const std::vector<std::string>* parent_except,
                                    std::string_view name) {
    if (parent_recursive) return {true, nullptr};
    if (parent_except == nullptr) return {};
    std::vector<std::string> below;
    for (const std::string& excluded : *parent_except) {
      if (excluded == name) return {};
      if (excluded.size() > name.size() && excluded.starts_with(name) && excluded[name.size()] == '/') {
        below.push_back(excluded.substr(name.size() + 1));
      }
    }
    if (below.empty()) return {true, nullptr};
    std::lock_guard<std::mutex> lock(mutex_);
    return {true, intern(below)};
  }

  // Watches a folder that appeared (made, or moved in) as `rule` says, then
  // reports what it holds: it may have been filled before its watch existed.
  // The watch comes before the listing, so nothing falls between the two.
  void arm_new_folder(const std::string& path, NewFolderRule rule, Debouncer& debouncer, Clock::time_point now) {
    int failure = 0;
    const AddResult added =
        add_watch(path, rule.except == nullptr, Links::DontFollow, failure, rule.except, /*appeared=*/true);
    if (added == AddResult::Failed) {
      if (failure == EACCES) refused_[path] = rule;
      note_unseen(path, failure);
      return;
    }
    if (added == AddResult::AlreadyWatched) return;
    if (rule.except == nullptr) {
      watch_subtree(path, &debouncer, now);
      return;
    }
    walk_below_no_follow(
        path,
        [&](const std::string& child, bool is_folder) {
          const std::string_view name = std::string_view(child).substr(child.rfind('/') + 1);
          // An excluded folder is an entry of this one, as its event would
          // report it, but gets no watch.
          debouncer.add(child, now);
          if (is_folder) {
            const NewFolderRule child_rule = rule_for_new_folder(false, rule.except, name);
            if (child_rule.armed) arm_new_folder(child, child_rule, debouncer, now);
          }
          return false;  // each folder below was walked by its own arming
        },
        [&](const std::string& folder, int error) { note_unseen(folder, error); });
  }

  // Watches every folder below `top` (already watched itself). With
  // `report`, every entry found is reported too: a folder that just appeared
  // may have been filled before its watch existed. The watch is added before
  // a folder is listed, so nothing falls between the two.
  // Without `report` (registration, on the caller's thread) a folder that
  // cannot be watched is only left out, as at the top.
  void watch_subtree(const std::string& top, Debouncer* report, Clock::time_point now) {
    walk_below_no_follow(
        top,
        [&](const std::string& path, bool is_folder) {
          if (report != nullptr) report->add(path, now);
          if (!is_folder) return false;
          int failure = 0;
          const AddResult added = add_watch(path, true, Links::DontFollow, failure, nullptr, report != nullptr);
          if (added == AddResult::Failed && report != nullptr) {
            if (failure == EACCES) refused_[path] = NewFolderRule{true, nullptr};
            note_unseen(path, failure);
          } else if (added == AddResult::Failed) {
            note_unwatched(path);
          }
          return added == AddResult::Added;
        },
        [&](const std::string& folder, int error) {
          if (report != nullptr) note_unseen(folder, error);
        });
  }

  // The folders below `path` refused a watch (EACCES) before, armed again.
  void arm_refused_below(const std::string& path, Debouncer& debouncer, Clock::time_point now) {
    const std::string prefix = path + "/";
    std::vector<std::pair<std::string, NewFolderRule>> again;
    for (auto it = refused_.lower_bound(prefix); it != refused_.end() && it->first.starts_with(prefix);) {
      again.emplace_back(it->first, it->second);
      it = refused_.erase(it);
    }
    for (const auto& [folder, rule] : again) arm_new_folder(folder, rule, debouncer, now);
  }

  // Caller holds `mutex_`. A folder that moved keeps its watches in the
  // kernel, but the paths they stand for are wrong now.
  void drop_subtree(std::string_view path) {
    for (int descriptor : table_.take_subtree(path)) ::inotify_rm_watch(inotify_fd_.fd(), descriptor);
  }

  void run() override {
    NotifierLoop loop = base_loop(inotify_fd_.fd(), "inotify");
    loop.read = [this](Debouncer& debouncer) { return read_events(debouncer).has_value(); };
    loop.on_wake = [this](Debouncer& debouncer) { return take_wake_up(debouncer); };
    run_notifier_loop(loop);
  }

  // The bytes of events read (0 when none were queued); nothing after a
  // failure that ends the worker (reported as an error batch).
  std::optional<std::size_t> read_events(Debouncer& debouncer) {
    std::vector<char>& buffer = read_buffer();
    const ssize_t length = ::read(inotify_fd_.fd(), buffer.data(), buffer.size());
    if (length < 0) {
      if (errno == EAGAIN || errno == EINTR) return 0;
      deliver_error(error_text("inotify read failed", errno));
      return std::nullopt;
    }
    const Clock::time_point now = Clock::now();
    move_sources_.clear();
    // The kernel pads every name so that each event header stays aligned.
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(length);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      handle_event(*event, debouncer, now);
      offset += sizeof(inotify_event) + event->len;
    }
    return static_cast<std::size_t>(length);
  }

  void handle_event(const inotify_event& event, Debouncer& debouncer, Clock::time_point now) {
    if (event.mask & IN_Q_OVERFLOW) {
      events_lost_ = true;
      return;
    }
    bool recursive = false;
    const std::vector<std::string>* arms_except = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (event.wd == cookie_watch_) {
        if (event.mask & IN_IGNORED) cookie_watch_ = -1;  // the folder is gone: requests walk
        if ((event.mask & IN_CREATE) && event.len > 0) note_cookie(event.name);
        return;
      }
      const WatchedDirectory* folder = table_.find(event.wd);
      if (folder == nullptr) return;  // dropped already; its last events trail behind
      if (event.mask & (IN_IGNORED | IN_DELETE_SELF)) {
        table_.remove(event.wd);
        return;
      }
      if (event.mask & IN_MOVE_SELF) {
        drop_subtree(folder->path);
        return;
      }
      // The folder's own attribute changes are reported by its parent.
      if (event.len == 0) return;
      recursive = folder->recursive;
      arms_except = folder->arms_except;
      assign_child_path(event_path_, folder->path, event.name);
    }

    const bool is_directory = (event.mask & IN_ISDIR) != 0;
    // A folder that left (removed, or moved: its new place is armed anew)
    // takes the refusals at and below it, so that the set holds only
    // folders that are there.
    if (is_directory && (event.mask & (IN_DELETE | IN_MOVED_FROM)) && !refused_.empty()) {
      erase_at_and_below(refused_, event_path_);
    }
    if (event.mask & IN_MOVED_FROM) {
      debouncer.add(event_path_, now);
      if (is_directory) {
        std::lock_guard<std::mutex> lock(mutex_);
        drop_subtree(event_path_);
      }
      move_sources_.push_back(MoveSource{event.cookie, event_path_});
      return;
    }
    if (event.mask & IN_MOVED_TO) {
      // The old path is nearly always the one read just before.
      auto source = std::find_if(move_sources_.rbegin(), move_sources_.rend(),
                                 [&](const MoveSource& move) { return move.cookie == event.cookie; });
      if (source != move_sources_.rend()) {
        debouncer.add_rename(source->path, event_path_, now);
      } else {
        debouncer.add(event_path_, now);
      }
    } else {
      debouncer.add(event_path_, now);
    }
    if (!is_directory) return;
    // A folder that could not be watched when it appeared (unreadable then)
    // is tried again when its attributes change.
    const bool appeared = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    if (!appeared && !(event.mask & IN_ATTRIB)) return;
    // So are the folders below it that it kept closed (one that arrived
    // while a folder above it could not be entered).
    if (!appeared && !refused_.empty()) arm_refused_below(event_path_, debouncer, now);
    const NewFolderRule rule = rule_for_new_folder(recursive, arms_except, event.name);
    if (!rule.armed) return;
    if (!appeared) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (table_.watches(event_path_)) return;
    }
    arm_new_folder(event_path_, rule, debouncer, now);
  }

  // Guarded by `mutex_` (watch() and rearm() run on the caller's thread, the
  // rest on the worker): the table, the top folders, the fd's closing and
  // the one-time limit message.
  std::mutex mutex_;
  UniqueFd inotify_fd_;
  WatchTable table_;
  std::vector<Top> tops_;                     // in the order first watched
  std::vector<std::string> top_directories_;  // their paths, for the rescan of lost events
  std::unordered_map<std::string, std::size_t> top_index_;  // path -> index in tops_
  std::set<std::vector<std::string>> exclusion_lists_;  // nodes stay put: the table points at them
  bool watch_limit_logged_ = false;
  int cookie_watch_ = -1;                 // the cookie folder's watch, outside the table
  std::string cookie_folder_;             // watched again by a re-arm once its folder is back
  bool stopping_ = false;
  bool rearm_read_due_ = false;           // a re-arm's walk ended; the worker reads the queue out
  std::vector<std::string> unwatched_;    // registration's failed watches, until taken

  // The worker's own.
  std::string event_path_;
  std::vector<MoveSource> move_sources_;
  std::map<std::string, NewFolderRule, std::less<>> refused_;  // folders that refused a watch (EACCES), by path
};

}  // namespace

std::unique_ptr<Notifier> create_inotify_notifier(std::chrono::milliseconds debounce,
                                          BatchHandler handler, std::string& error) {
  UniqueFd inotify_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_fd.is_open()) {
    error = error_text("inotify_init1 failed", errno);
    return nullptr;
  }
  UniqueFd wake_fd = make_wake_fd(error);
  if (!wake_fd.is_open()) return nullptr;
  return start_notifier(
      std::make_unique<InotifyNotifier>(std::move(inotify_fd), std::move(wake_fd), debounce, std::move(handler)),
      error);
}

}  // namespace norrith
