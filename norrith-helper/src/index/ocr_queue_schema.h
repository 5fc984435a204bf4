// The recognition queue's table and the triggers that fill it from the
// stamps (see index/ocr_queue), made with the rest of the index's schema.
#pragma once

#include <sqlite3.h>

#include <string>

namespace norrith {

// The statements that create the queue's table and its triggers (IF NOT
// EXISTS).
std::string ocr_queue_schema();

// Adds the queue to an index made before it existed, marking every scan it
// holds; in the caller's write transaction. False when a statement failed.
bool add_ocr_queue(sqlite3* db);

}  // namespace norrith
