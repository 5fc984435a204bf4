// The searchFiles command: a full-text search over one account's index.
#pragma once

#include "config.h"
#include "json.h"

#include <optional>
#include <string>

namespace norrith {

class IndexStore;

// The JSON array of matching file entry objects (eleven keys each).
Json search_files(IndexStore& store, const Config& config, const std::string& account, const std::string& filter,
                  const std::string& filter_field);

// The full-text query for a filter and field: one phrase whose last word is
// a prefix. Nothing when the field names no column. `whole_text`: the index
// has the whole-document words, which the `content` field searches too.
std::optional<std::string> match_expression(const std::string& filter, const std::string& filter_field,
                                            bool whole_text = true);

}  // namespace norrith
