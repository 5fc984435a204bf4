// Splitting of the sync client's known paths and times.
#include "commands/known_set.h"

namespace norrith {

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

KnownSet parse_known_set(std::string_view paths_text, std::string_view times_text) {
  KnownSet known;
  if (paths_text.empty()) return known;
  std::vector<std::string_view> paths = split_bars(paths_text);
  known.paths.reserve(paths.size());
  for (std::string_view path : paths) {
    if (known.paths.insert(path).second) known.order.push_back(path);
  }
  if (!times_text.empty()) {
    std::vector<std::string_view> times = split_bars(times_text);
    for (std::size_t i = 0; i < paths.size() && i < times.size(); ++i) known.times[paths[i]] = times[i];
  }
  return known;
}

}  // namespace norrith
