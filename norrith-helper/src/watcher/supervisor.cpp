// Live watcher entry point (the watcher itself is not built yet).
#include "watcher/supervisor.h"

namespace norrith {

bool start_watcher(const Config&, const std::string&) { return false; }

}  // namespace norrith
