// Watch table: a hash map by descriptor for the per-event lookup and an
// ordered map by path, where a subtree is one contiguous range.
#include "watcher/watch_table.h"

namespace norrith {

bool WatchTable::add(int descriptor, const std::string& path, bool recursive,
                     const std::vector<std::string>* arms_except) {
  if (recursive) arms_except = nullptr;
  auto [entry, inserted] = by_descriptor_.try_emplace(descriptor, WatchedDirectory{path, recursive, arms_except});
  if (!inserted) {
    // Watching a folder recursively under its own path covers what is below
    // it; reaching it again under another path (a link) changes nothing.
    WatchedDirectory& known = entry->second;
    if (known.path == path) {
      known.recursive = known.recursive || recursive;
      if (known.recursive) {
        known.arms_except = nullptr;
      } else if (arms_except != nullptr) {
        known.arms_except = arms_except;
      }
    }
    return false;
  }
  // A folder removed and created again under the same name gets a new
  // descriptor before the old one's end is read; the path then means the new.
  by_path_.insert_or_assign(path, descriptor);
  return true;
}

const WatchedDirectory* WatchTable::find(int descriptor) const {
  auto entry = by_descriptor_.find(descriptor);
  return entry == by_descriptor_.end() ? nullptr : &entry->second;
}

void WatchTable::remove(int descriptor) {
  auto entry = by_descriptor_.find(descriptor);
  if (entry == by_descriptor_.end()) return;
  auto path_entry = by_path_.find(entry->second.path);
  if (path_entry != by_path_.end() && path_entry->second == descriptor) by_path_.erase(path_entry);
  by_descriptor_.erase(entry);
}

std::vector<int> WatchTable::take_subtree(std::string_view path) {
  // Copied first: `path` may be the text of an entry removed below.
  std::string prefix(path);
  std::vector<int> taken;
  auto take = [&](decltype(by_path_)::iterator entry) {
    taken.push_back(entry->second);
    by_descriptor_.erase(entry->second);
    return by_path_.erase(entry);
  };
  auto self = by_path_.find(prefix);
  if (self != by_path_.end()) take(self);

  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  auto below = by_path_.lower_bound(prefix);
  while (below != by_path_.end() && below->first.starts_with(prefix)) below = take(below);
  return taken;
}

}  // namespace norrith
