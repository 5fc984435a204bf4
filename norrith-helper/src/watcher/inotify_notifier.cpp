// The change notifier on Linux inotify. One inotify instance serves every
// watch of the notifier (the kernel counts instances and watches per user,
// and all accounts share the server's user). One worker thread waits on the
// instance and on a wake-up eventfd, keeps the watch table in step as folders
// come and go, feeds the debouncer and hands each tick's settled changes to
// the handler.
#include "watcher/notifier.h"

#include "log.h"
#include "platform.h"
#include "watcher/debouncer.h"
#include "watcher/notifier_support.h"
#include "watcher/watch_table.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace norrith {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// Takes a whole default-sized kernel queue in a few reads, so bursts drain
// before the queue overflows.
constexpr std::size_t kReadBufferSize = 256 * 1024;

constexpr std::string_view kWatchLimitMessage =
    "[Watcher] inotify watch limit reached (fs.inotify.max_user_watches); some folders are not "
    "watched";

// The old path of a rename, kept until its new path is read.
struct MoveSource {
  uint32_t cookie;
  std::string path;
};

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(int inotify_fd, int wake_fd, std::chrono::milliseconds debounce,
                  BatchHandler handler)
      : inotify_fd_(inotify_fd),
        wake_fd_(wake_fd),
        debounce_(debounce),
        handler_(std::move(handler)),
        read_buffer_(kReadBufferSize) {}

  ~InotifyNotifier() override { stop(); }

  void start() {
    worker_ = std::thread([this] {
      name_this_thread("norrith-notify");
      run();
    });
  }

  bool watch(const std::string& directory, bool recursive, std::string& error) override {
    const std::string path = without_trailing_slashes(directory);
    int failure = 0;
    if (add_watch(path, recursive, Links::Follow, failure) == AddResult::Failed) {
      error = error_text("cannot watch " + path, failure);
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A set beside the list: arming registers every account's folders, and
      // a search of the list per registration made arming quadratic.
      if (top_directory_set_.insert(path).second) top_directories_.push_back(path);
    }
    if (recursive) watch_subtree(path, nullptr, Clock::now());
    return true;
  }

  void stop() override {
    std::lock_guard<std::mutex> stopping(stop_mutex_);
    if (worker_.joinable()) {
      const uint64_t one = 1;
      // Adding 1 to a fresh eventfd counter cannot fail.
      [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
      worker_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (inotify_fd_ >= 0) ::close(inotify_fd_);  // releases every watch at once
    if (wake_fd_ >= 0) ::close(wake_fd_);
    inotify_fd_ = -1;
    wake_fd_ = -1;
  }

 private:
  enum class AddResult { Added, AlreadyWatched, Failed };
  // The folders the caller names may be reached through links; the ones
  // found below them never are.
  enum class Links { Follow, DontFollow };

  AddResult add_watch(const std::string& path, bool recursive, Links links, int& failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inotify_fd_ < 0) {
      failure = EBADF;
      return AddResult::Failed;
    }
    // Under the lock, so the worker never reads an event of a descriptor
    // that is not in the table yet.
    const uint32_t mask = links == Links::Follow ? kWatchMask : kWatchMask | IN_DONT_FOLLOW;
    const int descriptor = ::inotify_add_watch(inotify_fd_, path.c_str(), mask);
    if (descriptor < 0) {
      failure = errno;
      if (failure == ENOSPC && !watch_limit_logged_) {
        watch_limit_logged_ = true;
        log_write(kWatchLimitMessage, LogLevel::Error);
      }
      return AddResult::Failed;
    }
    return table_.add(descriptor, path, recursive) ? AddResult::Added : AddResult::AlreadyWatched;
  }

  // Watches every folder below `top` (already watched itself). With
  // `report`, every entry found is reported too: a folder that just appeared
  // may have been filled before its watch existed. The watch is added before
  // a folder is listed, so nothing falls between the two.
  void watch_subtree(const std::string& top, Debouncer* report, Clock::time_point now) {
    walk_below_no_follow(top, [&](const std::string& path, bool is_folder) {
      if (report != nullptr) report->add(path, now);
      int failure = 0;
      return is_folder && add_watch(path, true, Links::DontFollow, failure) == AddResult::Added;
    });
  }

  // Caller holds `mutex_`. A folder that moved keeps its watches in the
  // kernel, but the paths they stand for are wrong now.
  void drop_subtree(std::string_view path) {
    for (int descriptor : table_.take_subtree(path)) ::inotify_rm_watch(inotify_fd_, descriptor);
  }

  void run() {
    NotifierLoop loop;
    loop.fd = inotify_fd_;
    loop.wake_fd = wake_fd_;
    loop.debounce = debounce_;
    loop.name = "inotify";
    loop.holds = [this] { return events_lost_; };
    loop.read = [this](Debouncer& debouncer) { return read_events(debouncer); };
    loop.on_tick = [this](Debouncer& debouncer, Clock::time_point now) { deliver_settled(debouncer, now); };
    loop.fail = [this](std::string text) { deliver_error(std::move(text)); };
    run_notifier_loop(loop);
  }

  // False after a failure that ends the worker (reported as an error batch).
  bool read_events(Debouncer& debouncer) {
    const ssize_t length = ::read(inotify_fd_, read_buffer_.data(), read_buffer_.size());
    if (length < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      deliver_error(error_text("inotify read failed", errno));
      return false;
    }
    const Clock::time_point now = Clock::now();
    move_sources_.clear();
    // The kernel pads every name so that each event header stays aligned.
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(length);) {
      const auto* event = reinterpret_cast<const inotify_event*>(read_buffer_.data() + offset);
      handle_event(*event, debouncer, now);
      offset += sizeof(inotify_event) + event->len;
    }
    return true;
  }

  void handle_event(const inotify_event& event, Debouncer& debouncer, Clock::time_point now) {
    if (event.mask & IN_Q_OVERFLOW) {
      events_lost_ = true;
      return;
    }
    bool recursive = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
      assign_child_path(event_path_, folder->path, event.name);
    }

    const bool is_directory = (event.mask & IN_ISDIR) != 0;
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
    if (is_directory && recursive && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
      int failure = 0;
      if (add_watch(event_path_, true, Links::DontFollow, failure) == AddResult::Added) {
        watch_subtree(event_path_, &debouncer, now);
      }
    }
  }

  void deliver_settled(Debouncer& debouncer, Clock::time_point now) {
    norrith::deliver_settled(debouncer, now, events_lost_, [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return top_directories_;
    }, handler_);
  }

  void deliver_error(std::string text) { norrith::deliver_error(std::move(text), handler_); }

  // Guarded by `mutex_` (watch() runs on the caller's thread, the rest on
  // the worker): the table, the top folders, the fd's closing and the
  // one-time limit message.
  std::mutex mutex_;
  int inotify_fd_;
  WatchTable table_;
  std::vector<std::string> top_directories_;  // in the order first watched
  std::unordered_set<std::string> top_directory_set_;
  bool watch_limit_logged_ = false;

  int wake_fd_;
  const std::chrono::milliseconds debounce_;
  const BatchHandler handler_;
  std::mutex stop_mutex_;
  std::thread worker_;

  // The worker's own.
  std::vector<char> read_buffer_;
  std::string event_path_;
  std::vector<MoveSource> move_sources_;
  bool events_lost_ = false;
};

}  // namespace

std::unique_ptr<Notifier> create_inotify_notifier(std::chrono::milliseconds debounce,
                                          BatchHandler handler, std::string& error) {
  const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) {
    error = error_text("inotify_init1 failed", errno);
    return nullptr;
  }
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    error = error_text("eventfd failed", errno);
    ::close(inotify_fd);
    return nullptr;
  }
  auto notifier =
      std::make_unique<InotifyNotifier>(inotify_fd, wake_fd, debounce, std::move(handler));
  try {
    notifier->start();
  } catch (const std::system_error& failure) {
    error = std::string("cannot start the notifier thread: ") + failure.what();
    return nullptr;
  }
  return notifier;
}

}  // namespace norrith
