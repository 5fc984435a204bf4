// Reduces extracted text to its distinct lower-cased words.
#pragma once

#include <string>
#include <string_view>

namespace norrith {

// Distinct words (runs of Unicode word characters of at least 2 bytes) of
// the fully lower-cased text, in order of first occurrence, joined by spaces.
std::string extract_keywords(std::string_view text);

}  // namespace norrith
