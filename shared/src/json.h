// Compact JSON text as the helper writes it everywhere: no white space,
// object members in ascending byte order of their keys (nlohmann's default
// object is a std::map), UTF-8 written as is, never throwing.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace norrith {

using Json = nlohmann::json;

// Ill-formed UTF-8 inside strings is replaced by U+FFFD instead of throwing.
std::string dump_json(const Json& value);

}  // namespace norrith
