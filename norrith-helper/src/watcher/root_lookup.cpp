// Root lookup: the roots sorted once, a hash map from root text to position.
#include "watcher/root_lookup.h"

#include <algorithm>
#include <utility>

namespace norrith {

// Keeps the roots sorted longest first and maps each root text to its position in that order.
// owner() then tests the prefixes of a path from longest to shortest and stops at the first hit,
// which is the innermost root. The sorted ends give the length bounds outside which no prefix is
// probed.
RootLookup::RootLookup(std::vector<WatchRoot> roots) : roots_(std::move(roots)) {
  std::ranges::stable_sort(roots_, [](const WatchRoot& a, const WatchRoot& b) { return a.root.size() > b.root.size(); });
  by_root_.reserve(roots_.size());
  for (std::size_t i = 0; i < roots_.size(); ++i) by_root_.try_emplace(roots_[i].root, i);  // the first one wins
  if (!roots_.empty()) {
    longest_ = roots_.front().root.size();
    shortest_ = roots_.back().root.size();
  }
}

std::string_view accounts_folder_of(std::string_view root) {
  std::size_t last = root.rfind('/');
  // "/srv" has its last slash at 0 and gives "/", while "data" has none and gives an empty view.
  if (last == std::string_view::npos || last == 0) return root.substr(0, last == 0 ? 1 : 0);
  std::size_t before = root.rfind('/', last - 1);
  if (before == std::string_view::npos) return root.substr(0, last);
  return root.substr(0, before == 0 ? 1 : before);
}

const WatchRoot* RootLookup::owner(std::string_view path) const {
  const WatchRoot* found = nullptr;
  if (roots_.empty()) return found;
  probe_component_prefixes(path, shortest_, longest_, [&](std::string_view prefix) {
    auto entry = by_root_.find(prefix);
    if (entry == by_root_.end()) return false;
    found = &roots_[entry->second];
    return true;
  });
  // Points into roots_, so it is valid only while this lookup lives unchanged.
  return found;
}

std::vector<WatchRoot> lookup_order(std::vector<WatchRoot> roots) {
  std::ranges::stable_sort(roots, [](const WatchRoot& a, const WatchRoot& b) { return a.root.size() > b.root.size(); });
  return roots;
}

const WatchRoot* find_owning_root(const RootLookup& lookup, std::string_view path) { return lookup.owner(path); }

}  // namespace norrith
