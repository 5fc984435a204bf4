// The watcher's own repairs: folders (or whole storages) it walks again with
// the refresh's walk, because a change there may have gone unseen (lost
// events, a notifier's rescan, changes given up) or could not be read. Owned
// by the watch thread for its whole life; the walks run on that thread
// between windows, one at a time, so that a walk never writes a state older
// than a change applied after it.
#pragma once

#include "watcher/apply.h"

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace norrith {

class RepairQueue {
 public:
  // Queues a walk of the path (absolute) in the root that owns it; an empty
  // list queues every root whole. A walk already queued that holds the path
  // takes it; a new walk holding queued ones replaces them.
  void queue(const RootLookup& lookup, const std::vector<std::string>& paths);

  bool empty() const { return queued_.empty(); }
  std::size_t size() const { return queued_.size(); }
  // True when a walk in the root `root` (as registered) is queued.
  bool holds(std::string_view root) const;

  // Runs the first queued walk. One that cannot read its folder now waits in
  // `unread` for a change on its line; one that cannot write tells the hub
  // to rescan the account (the next refresh writes it).
  void run_one(const Config& config, PendingMap& pending, KeptConnections& connections);

  // Folders whose changes could not be read, for change application.
  UnreadFolders& unread() { return unread_; }

 private:
  struct Walk {
    const WatchRoot* owner;
    std::string raw_path;  // "" for the whole storage
  };
  void add(const WatchRoot& owner, std::string raw_path);

  std::deque<Walk> queued_;
  UnreadFolders unread_;
};

}  // namespace norrith
