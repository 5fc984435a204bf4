// Pieces both kernel notifiers share: error texts, path joining, the wait
// timeout, and the walk that reports what a folder holds when it appears
// whole (moved in, or filled before it was watched).
#pragma once

#include "watcher/debouncer.h"
#include "watcher/notifier.h"

#include <chrono>
#include <ctime>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norrith {

// "what: <system error text>".
std::string error_text(std::string_view what, int error);

// The path without trailing slashes (the root "/" stays), so that joined
// paths get exactly one "/" between folder and name.
std::string without_trailing_slashes(std::string path);

// Sets `out` to folder + "/" + name with exactly one slash between them.
void assign_child_path(std::string& out, std::string_view folder, std::string_view name);

timespec as_timespec(std::chrono::steady_clock::duration duration);

// Hands the handler what settled by `now`: first, when `events_lost` (and
// then clears it), one rescan event naming every path of `watched_roots()`
// (an overflow names no path, so each account concerned is rescanned), then
// the settled changes, then one rescan event naming the `unseen_folders`
// (then cleared). Nothing is handed over when the batch is empty.
// `watched_roots` runs under the caller's own lock if it needs one.
// With `cookies` not empty every held change goes, settled or not, and the
// batch names the cookies (then cleared), even when it holds no change.
void deliver_settled(Debouncer& debouncer, std::chrono::steady_clock::time_point now, bool& events_lost,
                     std::vector<std::string>& unseen_folders,
                     const std::function<std::vector<std::string>()>& watched_roots, const BatchHandler& handler,
                     std::vector<std::string>* cookies = nullptr);

// Hands the handler a batch holding the one error `text`.
void deliver_error(std::string text, const BatchHandler& handler);

// What a kernel notifier's worker loop asks of its backend.
struct NotifierLoop {
  int fd = -1;       // the kernel's notification descriptor, polled for reading
  int wake_fd = -1;  // readable once stop() was called (or `on_wake` has work)
  std::chrono::milliseconds debounce{};
  const char* name = "";                // "inotify", "fanotify": in the poll failure text
  std::function<bool()> holds;          // something waits for a tick (besides the debouncer)
  std::function<bool(Debouncer&)> read;  // reads and records events; false ends the loop
  // After a read: true when what is held must be delivered at once (a sync
  // cookie was read); `on_tick` then runs without waiting for the tick.
  std::function<bool()> urgent;
  // Called after a read with the time of the next tick; may wait on
  // `wake_fd` to let events gather (a wake-up is then taken by the loop).
  std::function<void(Debouncer&, std::chrono::steady_clock::time_point next_tick)> after_read;
  std::function<void(Debouncer&, std::chrono::steady_clock::time_point now)> on_tick;  // delivers
  std::function<void(std::string)> fail;  // reports a failure that ends the loop
  // Called when `wake_fd` is readable: the descriptor to poll from now on
  // (a notifier that swapped its kernel group), or -1 to end the loop.
  // Without it a wake-up ends the loop.
  std::function<int(Debouncer&)> on_wake;
};

// The worker loop: sleeps until an event or stop() while nothing is held,
// otherwise wakes every quarter of the debounce time (at least 1 ms) to
// deliver what settled. Returns when stop() is called or on a failure.
void run_notifier_loop(const NotifierLoop& loop);

// Walks every entry below `top`, depth first, calling `entry(path, is_folder)`
// for each; descends into a folder only when `entry` returns true for it.
// Links are never followed, neither to list a folder nor as a folder: the
// storage tree is filled by its users, and a link may lead to "/" or into
// another account. A folder that cannot be listed is handed to
// `unlisted(folder, errno)`, when given.
void walk_below_no_follow(const std::string& top,
                          const std::function<bool(const std::string& path, bool is_folder)>& entry,
                          const std::function<void(const std::string& folder, int error)>& unlisted = {});

}  // namespace norrith
