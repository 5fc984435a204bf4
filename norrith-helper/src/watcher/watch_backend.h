// Which kernel notifier the watcher uses (`watch_backend = auto | inotify |
// fanotify`), decided once when the watcher starts: fanotify marks whole file
// systems (constant arming, no watch limit) but needs a recent kernel and
// CAP_SYS_ADMIN; inotify works everywhere, one watch per folder.
#pragma once

#include "config.h"
#include "watcher/notifier.h"
#include "watcher/root_lookup.h"

#include <vector>

namespace norrith {

// The notifier constructor for the configured backend. `auto` (the default,
// and any value that is neither name) takes fanotify when its marks can be
// placed on the file systems of `roots`, else inotify with one Info line
// saying why; `fanotify` refused by the kernel falls back to inotify with an
// ERROR line. Logs the backend taken.
NotifierFactory choose_notifier(const Config& config, const std::vector<WatchRoot>& roots);

}  // namespace norrith
