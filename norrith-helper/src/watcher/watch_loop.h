// The watch thread: registers the watches of every storage root with a
// change notifier, applies the settled changed paths window by window, and throws the
// notifier away and builds it again ("re-arming") every few minutes, after
// notifier errors and when its channel breaks. Also the silence watchdog.
#pragma once

#include "beneath.h"
#include "channel.h"
#include "config.h"
#include "index/kept_connections.h"
#include "watcher/notifier.h"
#include "watcher/repair_queue.h"
#include "watcher/pending_changes.h"
#include "watcher/request_sync.h"
#include "watcher/root_lookup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norrith {

inline constexpr std::chrono::milliseconds kDebounce{50};
inline constexpr std::chrono::seconds kRearmPeriod{240};
inline constexpr std::chrono::milliseconds kReceiveWait{500};
inline constexpr std::chrono::seconds kRetryPause{30};
inline constexpr std::chrono::seconds kSilenceThreshold{300};

// The end of the process asks the watch thread to stop: it finishes the
// window in hand, closes its kept connections (the last connection to an
// index folds its write-ahead log into the database, so that `files.db`
// alone holds the whole index) and says it is done.
class WatchStop {
 public:
  bool requested() const { return requested_.load(std::memory_order_relaxed); }
  // Asks, then waits at most `bound` for the watch thread; true when it is done.
  bool request_and_wait(std::chrono::steady_clock::duration bound);
  void mark_done();

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// What the watch thread owns for its whole life.
struct WatchThreadInput {
  std::vector<WatchRoot> registration;  // discovery order: the order watches are registered in
  RootLookup lookup;                    // longest root first
  Config config;
  std::shared_ptr<PendingMap> pending;
  std::shared_ptr<LastEventTime> last_event;
  std::chrono::steady_clock::duration rearm_period = kRearmPeriod;  // shorter only in tests
  std::shared_ptr<WatchStop> stop;  // none in tests that never stop
  // The walks the watcher owes itself, kept across armings.
  std::shared_ptr<RepairQueue> repairs = std::make_shared<RepairQueue>();
  // The requests' synchronisation; none when requests always walk (tests).
  std::shared_ptr<RequestSync> sync;
  // The kept connections to the indexes (the index store's): used by this
  // thread alone, and closed at the end of each arming.
  std::shared_ptr<KeptConnections> connections = std::make_shared<KeptConnections>();
};

// The watch thread body; returns only once a stop was requested.
void run_watch_thread(const WatchThreadInput& input);

// The silence watchdog body; never returns.
[[noreturn]] void run_silence_watchdog(LastEventTime& last_event);

enum class ArmingEnd { Rearm, RetryLater, Stopped };

// One arming: create the notifier, register, receive and apply until a
// re-arm is due. A notifier that re-arms in place does so and the arming
// goes on with the same channel and the changes it still holds; otherwise
// (and after notifier errors or a broken channel) the notifier is stopped
// and Rearm returned. RetryLater when the notifier could not be created or
// nothing could be watched. Stopped, with every kept connection closed, once
// a stop is requested.
ArmingEnd run_one_arming(const WatchThreadInput& input, const NotifierFactory& create);

// Registers the watches of every root; the number that succeeded. A notifier
// that marks whole file systems takes the roots at once (the number is then
// its marks); otherwise each root
// and each folder with an unwatched folder below it is watched for its own
// entries; every other folder with everything beneath it; unwatched
// folders not at all. Folders are reached under the link rule: a link
// leading out of its storage root is not watched, a folder met again below
// itself is cut, and a link to a folder of its root that is watched by its
// own path is not followed (the changes there keep that path).
std::size_t register_watches(Notifier& notifier, const std::vector<WatchRoot>& roots,
                             const std::vector<std::string>& unwatched, LinkRule rule = LinkRule::kStorage);

// Sets `rescan` for the account owning each path. An empty list (lost
// events of unknown place) marks every account. (The watch thread also
// queues its own walk of each such path or account.)
void mark_rescan(PendingMap& pending, const RootLookup& lookup, const std::vector<std::string>& paths);

// Sets `rescan` for every account.
void mark_every_rescan(PendingMap& pending, const RootLookup& lookup);

}  // namespace norrith
