// Fuzzes keyword derivation.
#include "index/keywords.h"
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!norrith::is_valid_utf8(text)) return 0;  // extracted text is always UTF-8
  std::string keywords = norrith::extract_keywords(text);
  if (!norrith::is_valid_utf8(keywords)) std::abort();
  // Distinct words, single spaces, no word shorter than two bytes.
  std::unordered_set<std::string_view> seen;
  std::string_view rest = keywords;
  while (!rest.empty()) {
    std::size_t space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    if (word.size() < 2 || !seen.insert(word).second) std::abort();
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
    if (rest.empty()) std::abort();
  }
  return 0;
}
