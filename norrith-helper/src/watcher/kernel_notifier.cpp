// The kernel notifiers' shared worker, wake-up and delivery.
#include "watcher/kernel_notifier.h"

#include "platform.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace norrith {

KernelNotifier::KernelNotifier(UniqueFd wake_fd, std::chrono::milliseconds debounce, BatchHandler handler)
    : wake_fd_(std::move(wake_fd)), debounce_(debounce), handler_(std::move(handler)), read_buffer_(kReadBufferSize) {}

// The thread captures this, so the notifier must stay in place and alive until stop() has joined
// the worker.
void KernelNotifier::start() {
  worker_ = std::thread([this] {
    name_this_thread("norrith-notify");
    run();
  });
}

// Can be called again: after the first join the worker is no longer joinable, so a later call only
// repeats release_kernel_side(). The mutex makes a concurrent caller wait for the join. It must
// not run on the worker, which cannot join itself.
void KernelNotifier::stop() {
  std::lock_guard<std::mutex> stopping(stop_mutex_);
  if (worker_.joinable()) {
    // Marked before the wake-up, so that a worker roused by it finds the mark instead of going
    // back to waiting.
    mark_stopping();
    wake();
    worker_.join();
  }
  // Only after the join, when the worker can no longer be using what is released.
  release_kernel_side();
}

void KernelNotifier::wake() {
  const uint64_t one = 1;
  // Adding 1 to an eventfd counter the worker keeps reading cannot fail.
  [[maybe_unused]] ssize_t written = ::write(wake_fd_.fd(), &one, sizeof one);
}

// The callbacks hold this, so the returned loop must not outlive the notifier.
NotifierLoop KernelNotifier::base_loop(int fd, const char* name) {
  NotifierLoop loop;
  loop.fd = fd;
  loop.wake_fd = wake_fd_.fd();
  loop.debounce = debounce_;
  loop.name = name;
  loop.holds = [this] { return holds_rescans(); };
  loop.urgent = [this] { return !cookies_.empty(); };
  loop.on_tick = [this](Debouncer& debouncer, std::chrono::steady_clock::time_point now) {
    deliver_settled(debouncer, now);
  };
  loop.fail = [this](std::string text) { deliver_error(std::move(text)); };
  return loop;
}

void KernelNotifier::deliver_settled(Debouncer& debouncer, std::chrono::steady_clock::time_point now) {
  // Qualified because the member of the same name hides the free function.
  norrith::deliver_settled(debouncer, now, events_lost_, unseen_folders_, [this] { return watched_roots(); },
                           handler_, &cookies_);
}

void KernelNotifier::deliver_error(std::string text) { norrith::deliver_error(std::move(text), handler_); }

void KernelNotifier::note_unseen(const std::string& folder, int error) {
  // These errors say the path is gone, runs through a non-directory or hits a symlink limit; any
  // other, such as EACCES, gets the folder noted, once.
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return;
  if (std::ranges::find(unseen_folders_, folder) == unseen_folders_.end()) unseen_folders_.push_back(folder);
}

UniqueFd make_wake_fd(std::string& error) {
  // Non-blocking, so reading a counter at zero gives EAGAIN instead of hanging.
  UniqueFd wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_fd.is_open()) error = error_text("eventfd failed", errno);
  return wake_fd;
}

}  // namespace norrith
