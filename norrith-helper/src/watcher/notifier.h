// The file-system change notifier: directory watches (recursive or not) whose
// events are debounced per path and delivered in batches through a handler.
// The implementations behind this interface (inotify: one kernel watch per
// folder; fanotify: one mark per file system) are the only places that talk
// to the kernel's notification APIs.
#pragma once

#include "watcher/root_lookup.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norrith {

// One settled change: the absolute paths it concerns (both paths of a
// rename) and whether events may have been lost (then `paths` may be empty).
// A notifier that cannot see inside a folder (it could not watch or list
// it) sends a rescan naming that folder: what lies below it is then known
// only by walking it.
struct ChangeEvent {
  std::vector<std::string> paths;
  bool rescan = false;
};

// What the notifier delivers: either settled events or errors, never both.
// A batch that names sync cookies (the names of the files made in the
// cookie folder, see watch_cookies) holds every change the notifier held
// when it read them, settled or not: each change completed before a cookie
// was made is in this batch or an earlier one.
struct NotifierBatch {
  std::vector<ChangeEvent> events;
  std::vector<std::string> errors;
  std::vector<std::string> cookies;
};

using BatchHandler = std::function<void(NotifierBatch)>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Adds a watch; false (with a reason in `error`) when it cannot be added.
  virtual bool watch(const std::string& directory, bool recursive, std::string& error) = 0;
  // Watches a folder for its own entries and every folder that appears in it
  // later (made or moved in) with everything beneath it, except the
  // `excluded` folders (relative to `directory`, "/"-joined) and what lies
  // below them; a folder that appears with an excluded folder below it is
  // watched this same way, and what it holds on arrival is reported. The
  // folders it holds now are the caller's to watch. A notifier that cannot
  // arm folders as they appear watches the folder's own entries only.
  virtual bool watch_except(const std::string& directory, const std::vector<std::string>& /*excluded*/,
                            std::string& error) {
    return watch(directory, false, error);
  }
  // Watches each root with everything beneath it, present and future, except
  // the `excluded` folders (relative to every root, "/"-joined as on disk)
  // and what lies below them, in one step: the number of kernel marks this
  // placed (0 when none could be). Nothing when this notifier watches folder
  // by folder; the caller then calls watch() for each folder.
  virtual std::optional<std::size_t> watch_trees(const std::vector<WatchRoot>& /*roots*/,
                                                 const std::vector<std::string>& /*excluded*/) {
    return std::nullopt;
  }
  // Re-creates the kernel side in place: a new kernel group gets the marks of
  // everything watched so far and takes over once the old group's queue has
  // been read, so no change is lost across it; the handler, the changes held
  // by the debouncer and the watched trees stay. Costs
  // the same whatever the number of folders. The number of marks placed;
  // nothing when this notifier cannot re-arm in place (it watches folder by
  // folder, a watched folder's real path changed, or the kernel refused):
  // the caller then stops it and builds a new one.
  virtual std::optional<std::size_t> rearm() { return std::nullopt; }
  // Watches `folder` (outside every watched tree, never an entry) for sync
  // cookies: a file made there is delivered by name in `cookies`, after
  // every change read before it, with what the notifier held then. The
  // kernel queues the cookie's creation behind every change completed
  // before it, in the same queue. False (with a reason) when it cannot.
  virtual bool watch_cookies(const std::string& /*folder*/, std::string& error) {
    error = "this notifier takes no sync cookies";
    return false;
  }
  // The folders below the watched trees that could not be watched when they
  // were registered (the watch limit, a refusal), or the trees whose file
  // system could not be marked; taken away.
  virtual std::vector<std::string> take_unwatched() { return {}; }
  // Ends the notifier's threads and releases every kernel watch. Idempotent;
  // the destructor calls it.
  virtual void stop() = 0;
};

// A notifier constructor: events for one path are held until no event for
// that path arrived for the debounce time, checked every quarter of it.
// Nothing and a reason in `error` when the kernel refuses.
using NotifierFactory =
    std::function<std::unique_ptr<Notifier>(std::chrono::milliseconds, BatchHandler, std::string&)>;

// One inotify watch per folder: watch() per folder, no watch_trees().
std::unique_ptr<Notifier> create_inotify_notifier(std::chrono::milliseconds debounce, BatchHandler handler,
                                                  std::string& error);

// One fanotify mark per file system holding a watched folder (Linux 5.17 or
// later, CAP_SYS_ADMIN): watch_trees() in one step; watch() marks the
// folder's file system too.
std::unique_ptr<Notifier> create_fanotify_notifier(std::chrono::milliseconds debounce, BatchHandler handler,
                                                   std::string& error);

// The same with the kernel's bounded queue (fs.fanotify.max_queued_events
// events), which the file system's other traffic can overflow. Not for the
// watcher: the unlimited queue never overflows, so the tests make the
// overflow with this one.
std::unique_ptr<Notifier> create_bounded_fanotify_notifier(std::chrono::milliseconds debounce, BatchHandler handler,
                                                           std::string& error);

// Empty when fanotify marks can be placed on the file systems of these
// folders; otherwise why not (the kernel's answer).
std::string fanotify_refusal(const std::vector<std::string>& folders);

}  // namespace norrith
