// Placeholder until keyword derivation lands.
#include "index/keywords.h"
namespace norrith {
std::string extract_keywords(std::string_view) { return ""; }
}  // namespace norrith
