// The sync client's view of its files: the `knownPaths` and `knownMtimes`
// request values, `|`-separated lists that come from outside and may be of
// any size, disagree in count, or hold empty items.
#pragma once

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace norrith {

// Views into the request text: valid while that text lives.
struct KnownSet {
  std::vector<std::string_view> order;               // each path once, in first-seen order
  std::unordered_set<std::string_view> paths;         // the same paths, for lookups
  std::unordered_map<std::string_view, std::string_view> times;  // path -> time the client holds
};

// Pairs the i-th time with the i-th path; times beyond the paths and paths
// beyond the times are left without a pair, and for a path named twice the
// later pair wins. An empty `paths_text` is no known set at all.
KnownSet parse_known_set(std::string_view paths_text, std::string_view times_text);

}  // namespace norrith
