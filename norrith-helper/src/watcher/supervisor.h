// Starts the live watcher: finds every served account storage root and
// starts the watch, hub publisher and silence watchdog threads. Also holds
// the state those threads share: the watched roots, the pending changes per
// account and the time of the last change batch.
#pragma once

#include "config.h"
#include "json.h"
#include "watcher/root_lookup.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace norrith {

// What changed in one account since the last publication. A relative path is
// never in `upserts` and `deletes` at once.
struct PendingChanges {
  // Relative path -> file entry object as read back, or null when unreadable.
  std::unordered_map<std::string, Json> upserts;
  std::unordered_set<std::string> deletes;
  // Changes may have been lost: the receiver must not rely on the lists alone.
  bool rescan = false;

  bool empty() const { return upserts.empty() && deletes.empty() && !rescan; }
};

// Account name -> its pending changes. Holders of `mutex` do no file-system,
// database or network work.
struct PendingMap {
  std::mutex mutex;
  std::unordered_map<std::string, PendingChanges> accounts;
};

// When the last change batch arrived (or the watches were last armed).
struct LastEventTime {
  std::mutex mutex;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

class WatchStop;

// What stops the watcher's threads when they run; none when no storage root
// was found. `program_dir` locates the server's ".main_domain" file (in its parent).
// `pending`, when given, receives the changes the hub publisher sends, for
// changes made outside the watcher (background recognition).
std::shared_ptr<WatchStop> start_watcher(const Config& config, const std::string& program_dir,
                                         std::shared_ptr<PendingMap>* pending = nullptr);

// The storage roots of every served account, in discovery order.
std::vector<WatchRoot> discover_watch_roots(const Config& config, const std::string& program_dir);

// The roots ordered for lookup: longest root path first, ties in their given
// order, so that a nested root wins over the root that contains it.
std::vector<WatchRoot> lookup_order(std::vector<WatchRoot> roots);

// The longest root that contains `path` (compared by whole path components),
// or nothing: the first such root of the lookup order.
const WatchRoot* find_owning_root(const RootLookup& lookup, std::string_view path);
// The answer points into the lookup: never into a temporary one.
const WatchRoot* find_owning_root(RootLookup&& lookup, std::string_view path) = delete;

}  // namespace norrith
