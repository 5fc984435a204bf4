// The hub publisher: every 100 ms it empties the pending changes and posts
// one JSON message per account to the hub. Best effort: a message that
// cannot be delivered is logged and dropped (the indexes are up to date
// already, and clients catch up with their next fetchFilesIndex).
#pragma once

#include "config.h"
#include "json.h"
#include "watcher/pending_changes.h"

#include <chrono>
#include <string>
#include <vector>

namespace norrith {

inline constexpr std::chrono::milliseconds kPublishInterval{100};
inline constexpr const char* kDefaultHubUrl = "http://127.0.0.1:9085/publish";

// What one account collected since the previous drain.
struct HubBatch {
  std::string account;
  std::vector<Json> upserts;         // file entry objects, ordered by their "path"
  std::vector<std::string> deletes;  // ascending byte order
  bool rescan = false;
};

// Empties every account's pending changes that hold anything; one batch
// each, in the map's order. The lock is held only while the changes are
// moved out.
std::vector<HubBatch> drain_pending(PendingMap& pending);

// The serialised hub message of a batch.
std::string hub_message(const HubBatch& batch);

// The log line announcing a batch.
std::string push_summary(const HubBatch& batch);

// Logs, posts and logs the outcome of one batch.
void publish_batch(const std::string& hub_url, const HubBatch& batch);

// One publishing cycle: drain, then post every batch.
void publish_pending(const Config& config, PendingMap& pending);

// The hub publisher thread body; never returns.
[[noreturn]] void run_hub_publisher(const Config& config, PendingMap& pending);

}  // namespace norrith
