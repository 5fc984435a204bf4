// The state the watcher's threads share: the changes waiting for the hub,
// per account, and the time of the last change batch. Written by change
// application and the watch thread, emptied by the hub publisher.
#pragma once

#include "json.h"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

}  // namespace norrith
