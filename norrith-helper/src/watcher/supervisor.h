// Starts the live watcher: finds every served account storage root and
// starts the watch, hub publisher and silence watchdog threads.
#pragma once

#include "config.h"

#include <string>

namespace norrith {

// True when the watcher's threads run; false when no storage root was found.
// `program_dir` locates the server's ".main_domain" file (in its parent).
bool start_watcher(const Config& config, const std::string& program_dir);

}  // namespace norrith
