// The inotify notifier's table of watched folders: which folder path and
// mode each kernel watch descriptor stands for, and which descriptors lie in
// a folder's subtree (to drop them when the folder moves away).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norrith {

struct WatchedDirectory {
  std::string path;
  bool recursive = false;
  // A folder watched for its own entries whose new folders are watched too:
  // the folders below it that are not (relative to it). Null when its new
  // folders are not watched, and for a recursive watch. Points into the
  // notifier's own set of such lists, which outlives the table.
  const std::vector<std::string>* arms_except = nullptr;
};

// Erases the entries of a map by folder path at `path` and below it, not
// its namesakes ("a-b", "a!" sort between "a" and "a/b").
template <typename Value>
void erase_at_and_below(std::map<std::string, Value, std::less<>>& by_path, std::string_view path) {
  by_path.erase(std::string(path));
  const std::string prefix = std::string(path) + '/';
  auto it = by_path.lower_bound(prefix);
  while (it != by_path.end() && it->first.starts_with(prefix)) it = by_path.erase(it);
}

class WatchTable {
 public:
  // Records a watch. False when the descriptor is known already (the kernel
  // gives the same descriptor for the same folder, e.g. reached again through
  // a link); that entry keeps its path, and becomes recursive (or arms its
  // new folders) only when asked under that same path.
  bool add(int descriptor, const std::string& path, bool recursive,
           const std::vector<std::string>* arms_except = nullptr);

  // True when a watch stands for the folder at `path`.
  bool watches(std::string_view path) const { return by_path_.find(path) != by_path_.end(); }

  // The folder of a descriptor, or null when it is not (or no longer) known.
  const WatchedDirectory* find(int descriptor) const;

  void remove(int descriptor);

  // Forgets the folder at `path` and every folder below it, returning their
  // descriptors.
  std::vector<int> take_subtree(std::string_view path);

 private:
  std::unordered_map<int, WatchedDirectory> by_descriptor_;
  std::map<std::string, int, std::less<>> by_path_;
};

}  // namespace norrith
