// Which watched storage root a changed path belongs to, found with a few
// hash probes instead of a scan over every root: a node serves tens of
// thousands of accounts and a burst brings thousands of changed paths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norrith {

// One watched account storage root (the account's `account.web` directory)
// and the account name its changes are applied and published under.
struct WatchRoot {
  std::string root;
  std::string account;
};

// The folder two levels above a root (…/Accounts for
// …/Accounts/alice.macnt/account.web), "/" at the top, "" for a relative
// name without one. Roots share few of these.
std::string_view accounts_folder_of(std::string_view root);

// Calls `probe(prefix)` for each prefix of `path` that ends at a component
// boundary, longest first, and stops at the first call that returns true.
// The boundaries are: the whole path, and at every "/" both the text up to
// it and the text with it (so a prefix given with a trailing slash is found
// too). Only prefixes between `shortest` and `longest` bytes are offered.
template <typename Probe>
bool probe_component_prefixes(std::string_view path, std::size_t shortest, std::size_t longest, Probe&& probe) {
  if (path.size() >= shortest && path.size() <= longest && probe(path)) return true;
  for (std::size_t end = std::min(path.size(), longest + 1); end-- > 0;) {
    if (path[end] != '/') continue;
    if (end + 1 < path.size() && end + 1 >= shortest && end + 1 <= longest && probe(path.substr(0, end + 1))) {
      return true;
    }
    if (end >= shortest && end <= longest && probe(path.substr(0, end))) return true;
    if (end < shortest) break;
  }
  return false;
}

// The watched roots, longest root path first (ties in their given order),
// with a hash map from root text to the first root of that text.
class RootLookup {
 public:
  RootLookup() = default;
  // Not explicit: any list of roots can be looked up in.
  RootLookup(std::vector<WatchRoot> roots);  // NOLINT(google-explicit-constructor)

  // The longest root that `path` equals or lies below (compared by whole
  // path components; a root ending in "/" holds every path it begins), or
  // null. The same answer as trying the roots longest first.
  const WatchRoot* owner(std::string_view path) const;

  std::vector<WatchRoot>::const_iterator begin() const { return roots_.begin(); }
  std::vector<WatchRoot>::const_iterator end() const { return roots_.end(); }
  std::size_t size() const { return roots_.size(); }
  bool empty() const { return roots_.empty(); }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::vector<WatchRoot> roots_;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> by_root_;
  std::size_t shortest_ = 0;
  std::size_t longest_ = 0;
};

// The roots ordered for lookup: longest root path first, ties in their given
// order, so that a nested root wins over the root that contains it.
std::vector<WatchRoot> lookup_order(std::vector<WatchRoot> roots);

// The longest root that contains `path` (compared by whole path components),
// or nothing: the first such root of the lookup order.
const WatchRoot* find_owning_root(const RootLookup& lookup, std::string_view path);
// The answer points into the lookup: never into a temporary one.
const WatchRoot* find_owning_root(RootLookup&& lookup, std::string_view path) = delete;

}  // namespace norrith
