// Backend choice: one probe of the kernel at start, one log line.
#include "watcher/watch_backend.h"

#include "log.h"
#include "text.h"

#include <string>
#include <string_view>
#include <unordered_set>

namespace norrith {

namespace {

// The folders holding the account folders of the roots (few: one per
// domain), where a probe mark shows whether their file systems take marks.
std::vector<std::string> probe_folders(const std::vector<WatchRoot>& roots) {
  std::vector<std::string> folders;
  std::unordered_set<std::string_view> seen;
  for (const WatchRoot& root : roots) {
    std::string_view group = accounts_folder_of(root.root);
    if (seen.insert(group).second) folders.emplace_back(group);
  }
  return folders;
}

}  // namespace

NotifierFactory choose_notifier(const Config& config, const std::vector<WatchRoot>& roots) {
  const std::string wanted = ascii_lower(trim_white_space(config.get("watch_backend")));
  if (wanted == "inotify") {
    log_write("[Watcher] watch backend: inotify (one watch per folder)", LogLevel::Info);
    return create_inotify_notifier;
  }
  const std::string refusal = fanotify_refusal(probe_folders(roots));
  if (refusal.empty()) {
    log_write("[Watcher] watch backend: fanotify (one mark per file system)", LogLevel::Info);
    return create_fanotify_notifier;
  }
  if (wanted == "fanotify") {
    log_write("[Watcher] watch backend: fanotify refused (" + refusal + "); using inotify", LogLevel::Error);
  } else {
    log_write("[Watcher] watch backend: inotify (fanotify unavailable: " + refusal + ")", LogLevel::Info);
  }
  return create_inotify_notifier;
}

}  // namespace norrith
