// Shared notifier pieces.
#include "watcher/notifier_support.h"

#include "unique_fd.h"

#include <dirent.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

namespace norrith {

namespace {

// The file type from the listing saves a stat in most cases; a link is not a
// folder.
bool is_folder_entry(DIR* listing, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  // A definite type other than folder settles the question; only file systems that report no type
  // cost a stat.
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat info;
  // A link is judged as itself, not by what it points to, and an entry that vanished since it was
  // listed fails the stat and counts as no folder.
  return ::fstatat(::dirfd(listing), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Lists a folder without following a link in its last component (one
// swapped in after the folder was seen). Null with errno set when it fails.
DIR* open_listing_no_follow(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return nullptr;
  DIR* listing = ::fdopendir(fd.fd());
  if (listing == nullptr) {
    // Closing the descriptor may overwrite errno, which the caller reads to learn why the listing
    // failed.
    const int error = errno;
    fd.reset();
    errno = error;
    return nullptr;
  }
  fd.release();  // the listing owns it now
  return listing;
}

}  // namespace

std::string error_text(std::string_view what, int error) {
  std::string text(what);
  text.append(": ").append(std::system_category().message(error));
  return text;
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The buffer is overwritten before `name` is appended, so neither view may point into `out`.
// Folder "/" with name "a" gives "/a", not "//a".
void assign_child_path(std::string& out, std::string_view folder, std::string_view name) {
  out.assign(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
}

// 1250 ms becomes 1 s and 250 000 000 ns: the remainder stays below one second, as ppoll requires.
// A negative duration would be refused, so the caller clamps it first.
timespec as_timespec(std::chrono::steady_clock::duration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

void deliver_settled(Debouncer& debouncer, std::chrono::steady_clock::time_point now, bool& events_lost,
                     std::vector<std::string>& unseen_folders,
                     const std::function<std::vector<std::string>()>& watched_roots, const BatchHandler& handler,
                     std::vector<std::string>* cookies) {
  const bool asked = cookies != nullptr && !cookies->empty();
  NotifierBatch batch;
  if (events_lost) {
    events_lost = false;
    ChangeEvent rescan;
    rescan.rescan = true;
    rescan.paths = watched_roots();
    batch.events.push_back(std::move(rescan));
  }
  // A cookie promises every change read before it, so waiting for the debounce time would break
  // the promise: unsettled changes go too.
  std::vector<ChangeEvent> settled = asked ? debouncer.take_all() : debouncer.take_settled(now);
  batch.events.insert(batch.events.end(), std::make_move_iterator(settled.begin()),
                      std::make_move_iterator(settled.end()));
  if (!unseen_folders.empty()) {
    ChangeEvent rescan;
    rescan.rescan = true;
    rescan.paths = std::move(unseen_folders);
    // A moved-from vector has no guaranteed content; clearing it makes sure that the next tick
    // starts with none.
    unseen_folders.clear();
    batch.events.push_back(std::move(rescan));
  }
  if (asked) batch.cookies = std::exchange(*cookies, {});
  // A batch with cookies alone still goes out, because a request may be waiting for that name.
  if (!batch.events.empty() || !batch.cookies.empty()) handler(std::move(batch));
}

void deliver_error(std::string text, const BatchHandler& handler) {
  NotifierBatch batch;
  batch.errors.push_back(std::move(text));
  handler(std::move(batch));
}

void run_notifier_loop(const NotifierLoop& loop) {
  using Clock = std::chrono::steady_clock;
  Debouncer debouncer(loop.debounce);
  // A debounce of 200 ms gives a tick of 50 ms; one of 2 ms would give half a millisecond and is
  // raised to 1 ms.
  const Clock::duration tick = std::max<Clock::duration>(Clock::duration(loop.debounce) / 4, std::chrono::milliseconds(1));
  Clock::time_point next_tick = Clock::now() + tick;
  pollfd waits[2] = {{loop.fd, POLLIN, 0}, {loop.wake_fd, POLLIN, 0}};
  for (;;) {
    // Idle (nothing held) means no ticks: sleep until an event or stop().
    timespec timeout{};
    timespec* timeout_or_forever = nullptr;
    if (!debouncer.empty() || loop.holds()) {
      // A tick already overdue gives a zero timeout, so ppoll returns at once instead of rejecting
      // a negative time.
      timeout = as_timespec(std::max(next_tick - Clock::now(), Clock::duration::zero()));
      timeout_or_forever = &timeout;
    }
    const int ready = ::ppoll(waits, 2, timeout_or_forever, nullptr);
    // A signal is no failure: with `ready` at -1 both descriptor branches are skipped and only the
    // tick is checked.
    if (ready < 0 && errno != EINTR) {
      loop.fail(error_text(std::string(loop.name) + " poll failed", errno));
      return;
    }
    // The wake-up is looked at before the events, so a stop is not held up by a busy queue.
    if (ready > 0 && waits[1].revents != 0) {
      if (!loop.on_wake) return;
      waits[0].fd = loop.on_wake(debouncer);
      if (waits[0].fd < 0) return;
      // The results of this poll belong to the descriptor polled before the wake-up; a new round
      // asks the current one.
      continue;
    }
    bool urgent = false;
    if (ready > 0 && waits[0].revents != 0) {
      // Ending here makes no last delivery: what the debouncer still holds is dropped with it.
      if (!loop.read(debouncer)) return;
      urgent = loop.urgent && loop.urgent();
      if (!urgent && loop.after_read) loop.after_read(debouncer, next_tick);
    }
    const Clock::time_point now = Clock::now();
    if (urgent || now >= next_tick) {
      loop.on_tick(debouncer, now);
      // Counted from now and not from the missed tick, so a late round is not followed by a burst
      // of catch-up ticks.
      next_tick = now + tick;
    }
  }
}

void walk_below_no_follow(const std::string& top,
                          const std::function<bool(const std::string& path, bool is_folder)>& entry,
                          const std::function<void(const std::string& folder, int error)>& unlisted) {
  // An explicit stack replaces recursion, so one listing is open at a time however deep the tree
  // is. The entries of a folder are all reported before a folder among them is opened, which lets
  // `entry` act on a folder before its content is read. `top` itself is not reported.
  std::vector<std::string> folders{top};
  std::string path;
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    DIR* listing = open_listing_no_follow(folder);
    if (listing == nullptr) {
      if (unlisted) unlisted(folder, errno);
      continue;
    }
    while (const dirent* found = ::readdir(listing)) {
      const std::string_view name = found->d_name;
      if (name == "." || name == "..") continue;
      assign_child_path(path, folder, name);
      const bool is_folder = is_folder_entry(listing, *found);
      // `entry` stands first in the condition because it must be called for files too; swapped,
      // they would go unreported.
      if (entry(path, is_folder) && is_folder) folders.push_back(path);
    }
    ::closedir(listing);
  }
}

}  // namespace norrith
