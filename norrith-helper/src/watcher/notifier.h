// The file-system change notifier: directory watches (recursive or not) whose
// events are debounced per path and delivered in batches through a handler.
// The implementation behind this interface is the only place that talks to
// the kernel's notification API.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norrith {

// One settled change: the absolute paths it concerns (both paths of a
// rename) and whether events may have been lost (then `paths` may be empty).
struct ChangeEvent {
  std::vector<std::string> paths;
  bool rescan = false;
};

// What the notifier delivers: either settled events or errors, never both.
struct NotifierBatch {
  std::vector<ChangeEvent> events;
  std::vector<std::string> errors;
};

using BatchHandler = std::function<void(NotifierBatch)>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Adds a watch; false (with a reason in `error`) when it cannot be added.
  virtual bool watch(const std::string& directory, bool recursive, std::string& error) = 0;
  // Ends the notifier's threads and releases every kernel watch. Idempotent;
  // the destructor calls it.
  virtual void stop() = 0;
};

// Creates a notifier whose events for one path are held until no event for
// that path arrived for `debounce`, checked every quarter of it. Nothing and
// a reason in `error` when the kernel refuses.
std::unique_ptr<Notifier> create_notifier(std::chrono::milliseconds debounce,
                                          BatchHandler handler, std::string& error);

}  // namespace norrith
