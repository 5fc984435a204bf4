// File entry objects written as compact JSON text straight from rows of
// `files`, for listings too large to build as JSON trees first. The text is
// byte for byte what `dump_json` gives for `entry_object_from_row`.
#pragma once

#include "index/entry_row.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace norrith {

// Appends the file entry object of one row whose columns are those of
// `files` in order; column 11 ("locks") only when `with_locks`.
void append_entry_json(sqlite3_stmt* row, bool with_locks, std::string& out);

// Appends a JSON string literal with the escapes `dump_json` uses.
void append_json_string(std::string_view text, std::string& out);

// Rows of `files` copied out of their statement, so that another thread can
// write their JSON form while the statement steps on.
class CopiedRows {
 public:
  // Copies the statement's current row.
  void add(sqlite3_stmt* row);
  void add(const EntryRow& row) { add(row.statement()); }
  std::size_t size() const { return cells_.size() / kColumns; }
  void clear() {
    cells_.clear();
    text_.clear();
  }
  // Appends the file entry object of row `index`, as `append_entry_json`
  // gives it for the row when it was current.
  void append_entry_json(std::size_t index, bool with_locks, std::string& out) const;

 private:
  static constexpr int kColumns = 12;
  struct Cell {
    int type;         // SQLite's fundamental type
    int64_t integer;  // for integers
    std::size_t offset;  // for texts, in `text_`
    std::size_t length;
  };
  std::vector<Cell> cells_;  // kColumns per row
  std::string text_;
};

}  // namespace norrith
