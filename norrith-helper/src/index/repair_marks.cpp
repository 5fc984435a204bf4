// Repair marks: one map under one mutex; marks are rare.
#include "index/repair_marks.h"

#include <map>
#include <mutex>
#include <set>

namespace norrith {

namespace {

std::mutex marks_mutex;
std::map<std::string, std::set<std::string>, std::less<>> marks;

}  // namespace

void mark_for_repair(std::string_view account, std::string relative_path) {
  std::lock_guard<std::mutex> lock(marks_mutex);
  marks[std::string(account)].insert(std::move(relative_path));
}

std::vector<std::string> take_repair_marks(std::string_view account) {
  std::lock_guard<std::mutex> lock(marks_mutex);
  auto it = marks.find(account);
  if (it == marks.end()) return {};
  std::vector<std::string> paths(it->second.begin(), it->second.end());
  marks.erase(it);
  return paths;
}

}  // namespace norrith
