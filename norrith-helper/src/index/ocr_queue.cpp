// The recognition queue's marks on the SQLite C API.
#include "index/ocr_queue.h"

#include "index/db.h"
#include "index/entry.h"
#include "obfuscate.h"

namespace norrith {

namespace {

// The comparison is strict, so a caller pages by passing the last path it got as the next ?1:
// after a batch ending in "b.pdf" the next starts beyond it, and a mark left waiting is not listed
// twice in one pass.
constexpr auto kWaiting = hide("SELECT path, id FROM ocr_queue WHERE state = 0 AND path > ?1 ORDER BY path LIMIT ?2;");
constexpr auto kCountWaiting = hide("SELECT count(*) FROM ocr_queue WHERE state = 0;");
// The mark still waiting, and the row its stamp names.
constexpr auto kWaitingStamp = hide(
    "SELECT f.size, f.date_modified FROM ocr_queue q JOIN file_stamps s ON s.path = q.path "
    "JOIN files f ON f.rowid = s.row_id "
    "WHERE q.id = ?2 AND q.path = ?1 AND q.state = 0 AND f.path = ?1;");
// The row is found through the stamp's row_id, and its own path must match too, so a stamp
// pointing at another path's row yields no row rather than that entry's words.
constexpr auto kStoredText = hide(
    "SELECT content_text FROM files WHERE rowid = (SELECT row_id FROM file_stamps WHERE path = ?1) AND path = ?1;");
constexpr auto kSettleDone = hide("DELETE FROM ocr_queue WHERE id = ?2 AND path = ?1 AND state = 0;");
// A held mark keeps its row but drops out of every query on state 0, until a new stamp for the
// path replaces it with a waiting one.
constexpr auto kSettleHold = hide("UPDATE ocr_queue SET state = 1 WHERE id = ?2 AND path = ?1 AND state = 0;");
constexpr auto kReadBack = hide(
    "SELECT path, name, extension, is_directory, size, date_modified, date_created, acl, access_key, "
    "content_keywords, parent_path, locks FROM files "
    "WHERE rowid = (SELECT row_id FROM file_stamps WHERE path = ?1) AND path = ?1 LIMIT 1;");

// Copies the value, since SQLite's pointer lasts only until the statement moves on. NULL becomes
// an empty string, and the byte count keeps text with embedded zero bytes whole.
std::string column_text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// The stamp, the row and the waiting mark agree on the row.
bool still_waiting(sqlite3* db, const OcrMark& mark) { return waiting_mark_stamp(db, mark).has_value(); }

}  // namespace

bool waiting_ocr_marks(sqlite3* db, std::string_view after, std::size_t limit, std::vector<OcrMark>& out) {
  Statement list = prepare_statement(db, reveal(kWaiting));
  if (!list) return false;
  bind_text(list.get(), 1, after);
  sqlite3_bind_int64(list.get(), 2, static_cast<sqlite3_int64>(limit));
  int rc;
  while ((rc = sqlite3_step(list.get())) == SQLITE_ROW) {
    out.push_back({column_text(list.get(), 0), sqlite3_column_int64(list.get(), 1)});
  }
  // The loop also ends on an error, and then `out` keeps the rows appended so far, so only
  // SQLITE_DONE counts as a complete listing.
  return rc == SQLITE_DONE;
}

std::optional<int64_t> count_waiting_ocr(sqlite3* db) {
  Statement count = prepare_statement(db, reveal(kCountWaiting));
  // count(*) gives a row even for an empty queue, so zero waiting marks come back as 0 and not as
  // nothing.
  if (!count || sqlite3_step(count.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(count.get(), 0);
}

std::optional<StoredFileStamp> waiting_mark_stamp(sqlite3* db, const OcrMark& mark) {
  Statement read = prepare_statement(db, reveal(kWaitingStamp));
  if (!read) return std::nullopt;
  bind_text(read.get(), 1, mark.path);
  sqlite3_bind_int64(read.get(), 2, mark.id);
  if (sqlite3_step(read.get()) != SQLITE_ROW) return std::nullopt;
  return StoredFileStamp{sqlite3_column_int64(read.get(), 0), column_text(read.get(), 1)};
}

OcrWrite finish_ocr_mark(sqlite3* db, const OcrMark& mark, std::string_view text, OcrSettle settle) {
  if (!begin_write(db)) return OcrWrite::Failed;
  // Every exit between here and the commit goes through this, so words already stored are undone
  // when the mark cannot be settled.
  auto fail = [&](OcrWrite outcome) {
    rollback(db);
    return outcome;
  };
  // Looked at again under the write lock: the entry may have been written
  // anew while the scan was read.
  if (!still_waiting(db, mark)) return fail(OcrWrite::Stale);
  if (!text.empty()) {
    // The stored words are those the fast reader found (a PDF's text
    // layer); the recognised ones come beside them.
    std::string combined;
    {
      // Scoped so that this read is finished before set_document_text writes to the same entry.
      Statement stored = prepare_statement(db, reveal(kStoredText));
      if (!stored) return fail(OcrWrite::Failed);
      bind_text(stored.get(), 1, mark.path);
      if (sqlite3_step(stored.get()) != SQLITE_ROW) return fail(OcrWrite::Failed);
      combined = column_text(stored.get(), 0);
    }
    // Keeps the last stored word apart from the first recognised one: "total" and "2024" would
    // otherwise join into "total2024".
    combined += '\n';
    combined.append(text);
    if (set_document_text(db, mark.path, combined) != TextWrite::Written) return fail(OcrWrite::Failed);
  }
  Statement settled = prepare_statement(db, settle == OcrSettle::Done ? reveal(kSettleDone) : reveal(kSettleHold));
  if (!settled) return fail(OcrWrite::Failed);
  bind_text(settled.get(), 1, mark.path);
  sqlite3_bind_int64(settled.get(), 2, mark.id);
  // No changed row means the mark with this id is no longer waiting, so the words are rolled back
  // with it instead of being added again on a later try.
  if (sqlite3_step(settled.get()) != SQLITE_DONE || sqlite3_changes(db) != 1) return fail(OcrWrite::Failed);
  // Finalized before the commit, so that no statement of the transaction is still open then.
  settled.reset();
  return commit(db) ? OcrWrite::Written : OcrWrite::Failed;
}

std::optional<Json> stored_entry_object(sqlite3* db, std::string_view path) {
  Statement read = prepare_statement(db, reveal(kReadBack));
  if (!read) return std::nullopt;
  bind_text(read.get(), 1, path);
  if (sqlite3_step(read.get()) != SQLITE_ROW) return std::nullopt;
  return entry_object_from_row(read.get(), true);
}

}  // namespace norrith
