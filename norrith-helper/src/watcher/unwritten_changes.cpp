// Unwritten changes: a small map by path; the retries that are due are applied together.
#include "watcher/unwritten_changes.h"

#include "log.h"
#include "watcher/apply.h"

#include <algorithm>

namespace norrith {

namespace {

// Each attempt already waits out another writer for the busy timeout (5 s);
// three attempts a couple of seconds apart outlast any commit of a refresh.
constexpr int kAttempts = 3;
constexpr auto kRetryPause = std::chrono::seconds(2);

}  // namespace

bool UnwrittenChanges::holds_below(std::string_view root) const {
  // The paths below the root sort together, right after "<root>/".
  const std::string below = std::string(root) + "/";
  auto kept = kept_.lower_bound(below);
  return kept_.count(std::string(root)) != 0 || (kept != kept_.end() && kept->first.starts_with(below));
}

void UnwrittenChanges::apply(const Config& config, const std::vector<std::string>& changed_paths,
                             const RootLookup& lookup, PendingMap& pending, KeptConnections& connections,
                             UnreadFolders* unread) {
  // A newer event for a kept path replaces the kept one: both apply the same state.
  for (const std::string& path : changed_paths) kept_.erase(path);
  std::vector<std::string> not_written = apply_changes(config, changed_paths, lookup, pending, connections, unread);
  // A path met twice in the changes is one attempt.
  std::sort(not_written.begin(), not_written.end());
  not_written.erase(std::unique(not_written.begin(), not_written.end()), not_written.end());
  const Clock::time_point now = Clock::now();
  for (const std::string& path : not_written) failed(path, lookup, pending, now);
}

void UnwrittenChanges::retry_due(const Config& config, const RootLookup& lookup, PendingMap& pending,
                                 KeptConnections& connections, Clock::time_point now, UnreadFolders* unread) {
  std::vector<std::string> due;
  for (const auto& [path, kept] : kept_) {
    if (kept.due <= now) due.push_back(path);
  }
  if (due.empty()) return;
  for (const std::string& path : apply_changes(config, due, lookup, pending, connections, unread)) {
    failed(path, lookup, pending, now);
  }
  // Written, or nothing left to write.
  for (const std::string& path : due) {
    auto found = kept_.find(path);
    if (found != kept_.end() && found->second.due <= now) kept_.erase(found);
  }
}

void UnwrittenChanges::failed(const std::string& changed_path, const RootLookup& lookup, PendingMap& pending,
                              Clock::time_point now) {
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
  given_up_.push_back(changed_path);
  std::lock_guard<std::mutex> lock(pending.mutex);
  pending.accounts[owner->account].rescan = true;
}

}  // namespace norrith
