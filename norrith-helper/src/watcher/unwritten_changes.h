// Changes the watcher could not write to an index (locked past the busy
// timeout by another writer, a failed write, an index that cannot be used):
// kept and applied again a little later, since application reads the path's
// state on disk anew. A change that still cannot be written after a few
// attempts is given up: its account is marked for rescan at the hub, with
// one ERROR line (apply_changes has marked the path for repair by the account's
// next refresh), and the path is kept among the given-up ones for the
// watcher's own repair walk.
#pragma once

#include "watcher/apply.h"
#include "index/kept_connections.h"
#include "watcher/pending_changes.h"
#include "watcher/root_lookup.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norrith {

struct Config;

class UnwrittenChanges {
 public:
  using Clock = std::chrono::steady_clock;

  // Applies the changes (see apply_changes); keeps those that could not be written.
  void apply(const Config& config, const std::vector<std::string>& changed_paths, const RootLookup& lookup,
             PendingMap& pending, KeptConnections& connections, UnreadFolders* unread = nullptr);

  // Applies the kept changes whose retry is due, together.
  void retry_due(const Config& config, const RootLookup& lookup, PendingMap& pending, KeptConnections& connections,
                 Clock::time_point now = Clock::now(), UnreadFolders* unread = nullptr);

  // Gives up every kept change, as after the last attempt (the watches are
  // about to be re-armed).
  void give_up(const RootLookup& lookup, PendingMap& pending);

  std::size_t size() const { return kept_.size(); }

  // True when a kept change lies at or below `root` (absolute).
  bool holds_below(std::string_view root) const;

  // The changed paths given up since the last call, taken away.
  std::vector<std::string> take_given_up() { return std::exchange(given_up_, {}); }

 private:
  struct Kept {
    int attempts = 0;
    Clock::time_point due;
  };
  // Counts an attempt that could not write the change; gives it up after the last.
  void failed(const std::string& changed_path, const RootLookup& lookup, PendingMap& pending, Clock::time_point now);

  void give_up_one(const std::string& changed_path, const RootLookup& lookup, PendingMap& pending);

  std::map<std::string, Kept> kept_;  // by changed path on disk
  std::vector<std::string> given_up_;
};

}  // namespace norrith
