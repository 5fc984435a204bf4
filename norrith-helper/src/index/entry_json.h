// File entry objects written as compact JSON text straight from rows of
// `files`, for listings too large to build as JSON trees first. The text is
// byte for byte what `dump_json` gives for `entry_object_from_row`.
#pragma once

#include <string>
#include <string_view>

struct sqlite3_stmt;

namespace norrith {

// Appends the file entry object of one row whose columns are those of
// `files` in order; column 11 ("locks") only when `with_locks`.
void append_entry_json(sqlite3_stmt* row, bool with_locks, std::string& out);

// Appends a JSON string literal with the escapes `dump_json` uses.
void append_json_string(std::string_view text, std::string& out);

}  // namespace norrith
