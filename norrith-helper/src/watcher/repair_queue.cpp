// Repair queue: a short list; a new walk is compared with each queued one.
#include "watcher/repair_queue.h"

#include "path_parts.h"

#include <algorithm>

namespace norrith {

namespace {

// Keeps a first-in, first-out list of walks in which no walk lies inside another of the same root.
// queue() turns absolute paths into a root and a path relative to it, add() merges overlaps, and
// run_one() takes the front walk off, runs it and records its outcome. Walks hold pointers to the
// WatchRoot objects reached through the lookup, so these must stay in place while walks are
// queued.
bool in_folder(std::string_view path, std::string_view folder) {
  return folder.empty() || is_path_or_below(path, folder);
}

}  // namespace

void RepairQueue::queue(const RootLookup& lookup, const std::vector<std::string>& paths) {
  if (paths.empty()) {
    for (const WatchRoot& root : lookup) add(root, "");
    return;
  }
  for (const std::string& path : paths) {
    const WatchRoot* owner = lookup.owner(path);
    if (owner == nullptr) continue;
    // The cap keeps substr from throwing on a path shorter than the root. Root "/s/u" and path
    // "/s/u/a/" leave "/a/", trimmed below to "a".
    std::string raw = path.substr(std::min(path.size(), owner->root.size()));
    while (!raw.empty() && raw.front() == '/') raw.erase(0, 1);
    while (!raw.empty() && raw.back() == '/') raw.pop_back();
    add(*owner, std::move(raw));
  }
}

bool RepairQueue::holds(std::string_view root) const {
  return std::ranges::any_of(queued_, [&](const Walk& walk) { return walk.owner->root == root; });
}

void RepairQueue::add(const WatchRoot& owner, std::string raw_path) {
  for (const Walk& walk : queued_) {
    if (walk.owner == &owner && in_folder(raw_path, walk.raw_path)) return;
  }
  // With "a/b" and "a/c" queued, a new "a" removes both and joins at the back.
  std::erase_if(queued_, [&](const Walk& walk) { return walk.owner == &owner && in_folder(walk.raw_path, raw_path); });
  queued_.push_back({&owner, std::move(raw_path)});
}

void RepairQueue::run_one(const Config& config, PendingMap& pending, KeptConnections& connections) {
  if (queued_.empty()) return;
  const Walk walk = std::move(queued_.front());
  queued_.pop_front();
  switch (repair_walk(config, *walk.owner, walk.raw_path, pending, connections, unread_.by_root[walk.owner->root],
                      &unread_.links_by_root[walk.owner->root], &unread_.unseen_links_by_root[walk.owner->root])) {
    case RepairOutcome::Done:
      break;
    case RepairOutcome::Unreadable:
      unread_.by_root[walk.owner->root].insert(walk.raw_path);
      break;
    case RepairOutcome::NotWritten: {
      std::lock_guard<std::mutex> lock(pending.mutex);
      pending.accounts[walk.owner->account].rescan = true;
      break;
    }
  }
}

}  // namespace norrith
