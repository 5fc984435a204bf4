// The recognition queue's table and triggers, for the schema code.
#include "index/ocr_queue_schema.h"

#include "obfuscate.h"

namespace norrith {

namespace {

// Each mark has a number of its own, never used again (AUTOINCREMENT): an
// entry written anew gets a new mark even where its row reuses the rowid of
// the row it replaced. state 0: waiting; 1: held (a page was skipped, the file changed under
// the recognition or could not be read as the entry says) until the entry
// is written anew. LIKE is case-insensitive for ASCII, as extensions are
// compared lower-cased.
constexpr auto kSchema = hide(
    "CREATE TABLE IF NOT EXISTS ocr_queue(id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE NOT NULL, "
    "state INTEGER NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS ocr_queue_mark AFTER INSERT ON file_stamps "
    "WHEN NEW.path LIKE '%.png' OR NEW.path LIKE '%.jpg' OR NEW.path LIKE '%.jpeg' OR NEW.path LIKE '%.tif' "
    "OR NEW.path LIKE '%.tiff' OR NEW.path LIKE '%.pdf' "
    "BEGIN INSERT OR REPLACE INTO ocr_queue(path, state) VALUES(NEW.path, 0); END;"
    "CREATE TRIGGER IF NOT EXISTS ocr_queue_unmark AFTER DELETE ON file_stamps "
    "BEGIN DELETE FROM ocr_queue WHERE path = OLD.path; END;");
constexpr auto kFill = hide(
    "INSERT OR REPLACE INTO ocr_queue(path, state) SELECT path, 0 FROM file_stamps "
    "WHERE path LIKE '%.png' OR path LIKE '%.jpg' OR path LIKE '%.jpeg' OR path LIKE '%.tif' "
    "OR path LIKE '%.tiff' OR path LIKE '%.pdf';");
}  // namespace

std::string ocr_queue_schema() { return reveal(kSchema); }

bool add_ocr_queue(sqlite3* db) {
  return sqlite3_exec(db, reveal(kSchema).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, reveal(kFill).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace norrith
