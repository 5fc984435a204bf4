// What the two kernel notifiers (inotify, fanotify) share: the worker thread
// and its start and stop, the wake-up eventfd, the read buffer, and the
// delivery of settled changes, lost events and folders not seen inside. A
// backend keeps only what differs: its kernel descriptor, reading and
// resolving events, and its watches.
#pragma once

#include "unique_fd.h"
#include "watcher/debouncer.h"
#include "watcher/notifier.h"
#include "watcher/notifier_support.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace norrith {

// A notifier's read buffer: takes a whole default-sized kernel queue
// (16 384 events) in a few reads, so that bursts drain before a bounded
// queue overflows.
inline constexpr std::size_t kReadBufferSize = 256 * 1024;

class KernelNotifier : public Notifier {
 public:
  // Ends the worker (once), then lets the backend release its kernel side.
  // Idempotent. A backend's destructor calls it: the backend's members must
  // outlive the worker.
  void stop() final;

  // Starts the worker thread, named "norrith-notify", running run().
  // Throws std::system_error when the thread cannot start.
  void start();

 protected:
  KernelNotifier(UniqueFd wake_fd, std::chrono::milliseconds debounce, BatchHandler handler);

  // The worker's body.
  virtual void run() = 0;
  // Called by stop() before it wakes the worker: a backend that checks on a
  // wake-up whether it must end notes it here.
  virtual void mark_stopping() {}
  // Called by stop() once the worker has ended: closes the backend's kernel
  // descriptors and the wake-up descriptor (close_wake_fd()), under the
  // backend's own lock when other threads read them.
  virtual void release_kernel_side() = 0;
  // The watched top folders, named by the rescan of lost events; taken under
  // the backend's own lock.
  virtual std::vector<std::string> watched_roots() = 0;

  // Wakes the worker; it resets the counter when it reads it.
  void wake();
  int wake_fd() const { return wake_fd_.fd(); }
  void close_wake_fd() { wake_fd_.reset(); }

  // The loop's settings common to both backends: `fd` polled for events, the
  // wake-up descriptor, the debounce time, the name in a poll failure, and
  // failures delivered as errors; ticks deliver what settled.
  NotifierLoop base_loop(int fd, const char* name);

  // The worker's. Hands the handler what settled by `now`, with the rescans
  // of lost events and of unseen folders.
  void deliver_settled(Debouncer& debouncer, std::chrono::steady_clock::time_point now);
  void deliver_error(std::string text);
  // The worker's. A folder whose inside the backend cannot see (refused a
  // watch, or not listed) is named in a rescan at the next tick; one that is
  // gone is not: its removal comes as an event of its own.
  void note_unseen(const std::string& folder, int error);
  // The worker's. A sync cookie read: what is held is delivered at once.
  void note_cookie(std::string_view name) { cookies_.emplace_back(name); }
  // Something held for the next tick besides the debouncer's changes.
  bool holds_rescans() const { return events_lost_ || !unseen_folders_.empty() || !cookies_.empty(); }

  std::vector<char>& read_buffer() { return read_buffer_; }
  bool events_lost_ = false;  // the worker's: the kernel queue overflowed

 private:
  UniqueFd wake_fd_;
  const std::chrono::milliseconds debounce_;
  const BatchHandler handler_;
  std::mutex stop_mutex_;
  std::thread worker_;

  // The worker's own.
  std::vector<char> read_buffer_;
  std::vector<std::string> unseen_folders_;
  std::vector<std::string> cookies_;  // read since the last delivery
};

// Makes the wake-up eventfd; not open, with a reason in `error`, when the
// kernel refuses.
UniqueFd make_wake_fd(std::string& error);

// Starts a made notifier's worker: the notifier, or nothing with a reason in
// `error` when the thread cannot start.
template <typename Backend>
std::unique_ptr<Notifier> start_notifier(std::unique_ptr<Backend> notifier, std::string& error) {
  try {
    notifier->start();
  } catch (const std::system_error& failure) {
    error = std::string("cannot start the notifier thread: ") + failure.what();
    return nullptr;
  }
  return notifier;
}

}  // namespace norrith
