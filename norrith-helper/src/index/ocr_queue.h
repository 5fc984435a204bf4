// The recognition queue's marks, kept in the index itself: a table of the
// scans (images and PDFs) whose stored entry has not had its recognised
// words yet, filled by a trigger on the stamps. Every write of an entry
// writes its stamp, so the mark is made in the same transaction as the row
// it is about and a rewritten entry (a changed file) is marked again; a
// removed entry takes its mark along. The queue is never kept anywhere else,
// so after a restart it is exactly what the index says. Called by the
// background recognition (index/ocr_runner); the table and its triggers are
// made with the schema (index/ocr_queue_schema).
#pragma once

#include "json.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norrith {

// One mark: the entry's path and the mark's own number. An entry written
// again gets a new mark with a new number.
struct OcrMark {
  std::string path;
  int64_t id = 0;
};

// Up to `limit` waiting marks with paths after `after` ("" from the start),
// in path order; false when they could not be read.
bool waiting_ocr_marks(sqlite3* db, std::string_view after, std::size_t limit, std::vector<OcrMark>& out);

// How many marks wait; nothing when the queue cannot be read (no queue).
std::optional<int64_t> count_waiting_ocr(sqlite3* db);

// The entry as the index keeps it for change detection: its size and
// modified time.
struct StoredFileStamp {
  int64_t size = 0;
  std::string date_modified;
};

// The stored stamp of the mark's entry while the mark still waits for that
// same write of the entry; nothing otherwise (rewritten, removed, done or
// held).
std::optional<StoredFileStamp> waiting_mark_stamp(sqlite3* db, const OcrMark& mark);

enum class OcrWrite {
  Written,  // the words are stored and the mark settled
  Stale,    // the mark is no longer the one given: nothing written
  Failed,   // a statement failed or the index was locked: nothing written
};

// How the mark is settled.
enum class OcrSettle {
  Done,  // removed
  Hold,  // kept, not tried again until its entry is written anew
};

// In one write transaction, only while the mark still waits for its row:
// adds `text`'s words (when not empty) to the entry's whole-document words
// (beside what the fast reader stored) and settles the mark.
OcrWrite finish_ocr_mark(sqlite3* db, const OcrMark& mark, std::string_view text, OcrSettle settle);

// The entry's file entry object as read back (twelve keys), for the hub;
// nothing when the path has no entry.
std::optional<Json> stored_entry_object(sqlite3* db, std::string_view path);

}  // namespace norrith
