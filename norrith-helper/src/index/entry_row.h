// One stored entry as a query of the index store steps over it: a row of
// `files`, its columns in order. A view: valid only until the query moves
// on, so a caller copies what it keeps (see CopiedRows).
#pragma once

#include <functional>

struct sqlite3_stmt;

namespace norrith {

class EntryRow {
 public:
  explicit EntryRow(sqlite3_stmt* row) : row_(row) {}
  // For the units of index/ that read the columns.
  sqlite3_stmt* statement() const { return row_; }

 private:
  sqlite3_stmt* row_;
};

using EntryRowVisitor = std::function<void(const EntryRow& row)>;

}  // namespace norrith
