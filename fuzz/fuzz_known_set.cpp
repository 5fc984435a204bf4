// Fuzzes the sync request's known paths and times: the input is the two
// `|`-separated values, split at the first NUL byte (the protocol decoder
// never passes a NUL, so it is free as a separator here). The set must agree
// with the plain reading of the lists: split at bars, each path once in the
// order first named, the i-th time paired with the i-th path, later pairs
// winning.
#include "commands/known_set.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string_view> split_bars(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    std::size_t bar = text.find('|');
    pieces.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) return pieces;
    text.remove_prefix(bar + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view paths = input.substr(0, nul);
  std::string_view times = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  norrith::KnownSet known(paths, times);

  std::vector<std::string_view> order;
  std::set<std::string_view> seen;
  std::map<std::string_view, std::string_view> paired;
  if (!paths.empty()) {
    std::vector<std::string_view> items = split_bars(paths);
    std::vector<std::string_view> time_items = times.empty() ? std::vector<std::string_view>() : split_bars(times);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (seen.insert(items[i]).second) order.push_back(items[i]);
      if (i < time_items.size()) paired[items[i]] = time_items[i];
    }
  }

  if (known.size() != order.size() || known.empty() != order.empty()) std::abort();
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::string_view path = known.path(i);
    if (path != order[i] || known.find(path) != i) std::abort();
    // Every item views the request text itself, not a copy.
    if (path.data() < paths.data() || path.data() + path.size() > paths.data() + paths.size()) std::abort();
    auto time = known.time(i);
    auto expected = paired.find(path);
    if (time.has_value() != (expected != paired.end())) std::abort();
    if (time && *time != expected->second) std::abort();
  }
  // A lookup of anything not named, bars included, finds nothing.
  for (std::string_view probe : {times, input, paths.substr(0, paths.size() / 2)}) {
    if (known.find(probe).has_value() != (seen.count(probe) > 0)) std::abort();
  }
  return 0;
}
