// Unwritten changes: a small map by path; each retry is one apply_one.
#include "watcher/unwritten_changes.h"

#include "log.h"
#include "watcher/apply.h"

namespace norrith {

namespace {

// Each attempt already waits out another writer for the busy timeout (5 s);
// three attempts a couple of seconds apart outlast any commit of a refresh.
constexpr int kAttempts = 3;
constexpr auto kRetryPause = std::chrono::seconds(2);

}  // namespace

void UnwrittenChanges::apply(const Config& config, const std::string& changed_path,
                             const RootLookup& lookup, PendingMap& pending) {
  // A newer event for a kept path replaces the kept one: both apply the same state.
  kept_.erase(changed_path);
  attempt(config, changed_path, lookup, pending, Clock::now());
}

void UnwrittenChanges::retry_due(const Config& config, const RootLookup& lookup, PendingMap& pending,
                                 Clock::time_point now) {
  std::vector<std::string> due;
  for (const auto& [path, kept] : kept_) {
    if (kept.due <= now) due.push_back(path);
  }
  for (const std::string& path : due) attempt(config, path, lookup, pending, now);
}

void UnwrittenChanges::attempt(const Config& config, const std::string& changed_path,
                               const RootLookup& lookup, PendingMap& pending, Clock::time_point now) {
  if (apply_one(config, changed_path, lookup, pending) == ApplyOutcome::Done) {
    kept_.erase(changed_path);
    return;
  }
  Kept& kept = kept_[changed_path];
  if (++kept.attempts < kAttempts) {
    kept.due = now + kRetryPause;
    return;
  }
  kept_.erase(changed_path);
  give_up_one(changed_path, lookup, pending);
}

void UnwrittenChanges::give_up(const RootLookup& lookup, PendingMap& pending) {
  std::map<std::string, Kept> kept;
  kept.swap(kept_);
  for (const auto& [path, unused] : kept) give_up_one(path, lookup, pending);
}

void UnwrittenChanges::give_up_one(const std::string& changed_path, const RootLookup& lookup,
                                   PendingMap& pending) {
  const WatchRoot* owner = find_owning_root(lookup, changed_path);
  if (owner == nullptr) return;
  std::string relative = changed_path.substr(std::min(changed_path.size(), owner->root.size() + 1));
  log_write("[Watcher] change to " + owner->account + "/" + relative + " could not be written; the next refresh repairs it",
            LogLevel::Error);
  std::lock_guard<std::mutex> lock(pending.mutex);
  pending.accounts[owner->account].rescan = true;
}

}  // namespace norrith
