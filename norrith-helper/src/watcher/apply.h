// Change application: brings an account's index in line with the current
// state of one changed path on disk and records the outcome for the hub.
#pragma once

#include "watcher/supervisor.h"

#include <string>
#include <vector>

namespace norrith {

struct Config;

// Looks only at the path's state on disk now, never at the kind of change
// reported. Failures are logged and otherwise swallowed.
void apply_one(const Config& config, const std::string& changed_path, const RootLookup& lookup,
               PendingMap& pending);

}  // namespace norrith
