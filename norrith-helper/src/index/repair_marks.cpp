// Repair marks: one map under one mutex.
#include "index/repair_marks.h"

namespace norrith {

void RepairMarks::mark(std::string_view account, std::string relative_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The set keeps a path marked twice only once.
  marks_[std::string(account)].insert(std::move(relative_path));
}

std::vector<std::string> RepairMarks::take(std::string_view account) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = marks_.find(account);
  if (it == marks_.end()) return {};
  // Copied and erased under one lock, so a mark made meanwhile waits and starts a new set for the
  // next take.
  std::vector<std::string> paths(it->second.begin(), it->second.end());
  marks_.erase(it);
  return paths;
}

}  // namespace norrith
