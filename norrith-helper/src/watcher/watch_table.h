// The inotify notifier's table of watched folders: which folder path and
// mode each kernel watch descriptor stands for, and which descriptors lie in
// a folder's subtree (to drop them when the folder moves away). A re-arm
// confirms each entry against a fresh walk of the trees (see confirm()).
#pragma once

#include <cstdint>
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
  // The round of confirmation in which the folder was last found at `path`
  // (or was added).
  uint64_t confirmed = 0;
  // Watched by a re-arm that found the folder unwatched, or at another path:
  // what it holds has not been reported since.
  bool unreported = false;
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

  // A re-arm's verdict on one folder it met (see confirm()).
  enum class Confirmed {
    kNew,        // no watch stood for it: added, unreported
    kMoved,      // its watch stands for another path, where it is no more: unchanged
    kKnown,      // its watch stands for this path
    kThisRound,  // met already in this round (a second way to the same folder): unchanged
  };

  // Starts a round of confirmation: every entry not confirmed or added from
  // now on is taken by take_unconfirmed().
  void begin_round() { ++round_; }

  // A re-arm's walk met the folder of `descriptor` at `path`, not through a
  // link. The first way met in a round wins, as at registration: a folder
  // met again is kThisRound whatever its path.
  Confirmed confirm(int descriptor, const std::string& path, bool recursive,
                    const std::vector<std::string>* arms_except = nullptr);

  // The same for a folder named by the caller of a watch, which may be
  // reached through a link: an entry of another path stays as it is, and
  // counts as met already (registration does not go below it either).
  Confirmed confirm_named(int descriptor, const std::string& path, bool recursive,
                          const std::vector<std::string>* arms_except = nullptr);

  // Confirms the entries at and below `path` as they are (a folder the walk
  // cannot enter).
  void confirm_subtree(std::string_view path);

  // Forgets the entries neither confirmed nor added in this round, returning
  // their descriptors.
  std::vector<int> take_unconfirmed();

  // True when the entry of `descriptor` was unreported; it is not any more.
  bool claim(int descriptor);

  // The paths of the entries still unreported, which are not any more.
  std::vector<std::string> take_unreported();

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
  uint64_t round_ = 0;
  std::vector<int> unreported_;  // may name entries gone or claimed since
};

}  // namespace norrith
