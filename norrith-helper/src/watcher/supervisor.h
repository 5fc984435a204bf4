// Starts the live watcher: finds every served account storage root and
// starts the watch, hub publisher and silence watchdog threads. The top of
// the watcher: nothing in it includes this header (the state its threads
// share is in watcher/pending_changes, the owning-root lookup in
// watcher/root_lookup).
#pragma once

#include "config.h"
#include "index/store.h"
#include "index/watch_sync.h"
#include "json.h"
#include "watcher/pending_changes.h"
#include "watcher/root_lookup.h"

#include <memory>
#include <string>
#include <vector>

namespace norrith {

class WatchStop;

// What stops the watcher's threads when they run; none when no storage root
// was found. `program_dir` locates the server's ".main_domain" file (in its parent).
// Changes are written through the store's kept connections for the watcher
// (and what cannot be written is marked in its repair marks).
// `pending`, when given, receives the changes the hub publisher sends, for
// changes made outside the watcher (background recognition). `sync`, when
// given, receives what requests ask before they answer (see
// watcher/request_sync.h); its sync cookies are made in "sync-cookies" in
// `program_dir`.
std::shared_ptr<WatchStop> start_watcher(const Config& config, const std::string& program_dir, IndexStore& store,
                                         std::shared_ptr<PendingMap>* pending = nullptr,
                                         std::shared_ptr<WatchSync>* sync = nullptr);

// The storage roots of every served account, in discovery order.
std::vector<WatchRoot> discover_watch_roots(const Config& config, const std::string& program_dir);

}  // namespace norrith
