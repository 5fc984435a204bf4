// Placeholder until document extraction lands.
#include "index/extract.h"
namespace norrith {
std::string extract_text(const std::string&, std::string_view) { return ""; }
}  // namespace norrith
