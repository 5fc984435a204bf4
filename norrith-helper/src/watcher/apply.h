// Change application: brings an account's index in line with the current
// state of one changed path on disk and records the outcome for the hub.
#pragma once

#include "watcher/supervisor.h"

#include <string>
#include <vector>

namespace norrith {

struct Config;

enum class ApplyOutcome {
  Done,        // applied, or nothing to apply
  NotWritten,  // the index could not be written (locked, a failed write): apply it again later
};

// Looks only at the path's state on disk now, never at the kind of change
// reported, so applying a change again later is always right. Writes to the
// index of the owning root's own account directory; a root that is gone is
// left alone, and only a present path creates a missing index. An index that
// cannot be used safely is reported (ERROR) and the change published
// without its entry; a change not written for a passing reason is not
// recorded for the hub.
ApplyOutcome apply_one(const Config& config, const std::string& changed_path, const RootLookup& lookup,
                       PendingMap& pending);

}  // namespace norrith
