// Fuzzes the sync request's known paths and times: the input is the two
// `|`-separated values, split at the first NUL byte (the protocol decoder
// never passes a NUL, so it is free as a separator here).
#include "commands/known_set.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view paths = input.substr(0, nul);
  std::string_view times = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  norrith::KnownSet known = norrith::parse_known_set(paths, times);

  if (known.order.size() != known.paths.size()) std::abort();
  if (paths.empty() != known.order.empty()) std::abort();
  std::size_t bars = 0;
  for (char c : paths) bars += c == '|';
  if (known.order.size() > bars + 1) std::abort();
  for (std::string_view path : known.order) {
    if (path.find('|') != std::string_view::npos || !known.paths.count(path)) std::abort();
    // Every item views the request text itself, not a copy.
    if (path.data() < paths.data() || path.data() + path.size() > paths.data() + paths.size()) std::abort();
  }
  for (const auto& [path, time] : known.times) {
    if (!known.paths.count(path) || time.find('|') != std::string_view::npos) std::abort();
  }
  return 0;
}
