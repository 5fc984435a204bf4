// The watch thread: registers the watches of every storage root with a
// change notifier, applies the settled changed paths window by window, and throws the
// notifier away and builds it again ("re-arming") every few minutes, after
// notifier errors and when its channel breaks. Also the silence watchdog.
#pragma once

#include "beneath.h"
#include "channel.h"
#include "config.h"
#include "watcher/notifier.h"
#include "watcher/supervisor.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norrith {

inline constexpr std::chrono::milliseconds kDebounce{50};
inline constexpr std::chrono::seconds kRearmPeriod{240};
inline constexpr std::chrono::milliseconds kReceiveWait{500};
inline constexpr std::chrono::seconds kRetryPause{30};
inline constexpr std::chrono::seconds kSilenceThreshold{300};

// What the watch thread owns for its whole life.
struct WatchThreadInput {
  std::vector<WatchRoot> registration;  // discovery order: the order watches are registered in
  RootLookup lookup;                    // longest root first
  Config config;
  std::shared_ptr<PendingMap> pending;
  std::shared_ptr<LastEventTime> last_event;
  std::chrono::steady_clock::duration rearm_period = kRearmPeriod;  // shorter only in tests
};

// The watch thread body; never returns.
[[noreturn]] void run_watch_thread(const WatchThreadInput& input);

// The silence watchdog body; never returns.
[[noreturn]] void run_silence_watchdog(LastEventTime& last_event);

enum class ArmingEnd { Rearm, RetryLater };

// One arming: create the notifier, register, receive and apply until a
// re-arm is due. A notifier that re-arms in place does so and the arming
// goes on with the same channel and the changes it still holds; otherwise
// (and after notifier errors or a broken channel) the notifier is stopped
// and Rearm returned. RetryLater when the notifier could not be created or
// nothing could be watched.
ArmingEnd run_one_arming(const WatchThreadInput& input, const NotifierFactory& create);

// Registers the watches of every root; the number that succeeded. A notifier
// that marks whole file systems takes the roots at once (the number is then
// its marks); otherwise each root
// and each folder with an unwatched folder below it is watched for its own
// entries; every other folder with everything beneath it; unwatched
// folders not at all. Folders are reached under the link rule: a link
// leading out of its storage root is not watched, a folder met again below
// itself is cut.
std::size_t register_watches(Notifier& notifier, const std::vector<WatchRoot>& roots,
                             const std::vector<std::string>& unwatched, LinkRule rule = LinkRule::kStorage);

// Sets `rescan` for the account owning each path. An empty list (lost
// events of unknown place) marks every account.
void mark_rescan(PendingMap& pending, const RootLookup& lookup, const std::vector<std::string>& paths);

// Sets `rescan` for every account.
void mark_every_rescan(PendingMap& pending, const RootLookup& lookup);

}  // namespace norrith
