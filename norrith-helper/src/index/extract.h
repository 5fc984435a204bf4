// Plain text of the indexed document types, through the reader of each
// format (index/readers). Called by the account indexer and the watcher's
// change application, from the main thread and the watch thread at the
// same time, and by the isolated extractor's workers.
#pragma once

#include "index/readers/reader.h"

#include <string>
#include <string_view>

namespace norrith {

// The text of a document held in memory (the whole file's bytes, read by the
// caller), or "" whenever nothing can be extracted; documents of 0 bytes or
// over 10485760 bytes give "". `extension` is already lower-cased; one
// without a reader gives "". The text is cut to the characters the format
// keeps for keywords. Opens no file. Never fails and logs nothing.
// Thread-safe: PDF extraction is serialised internally because poppler's
// global state is not.
std::string extract_text(std::string_view document, std::string_view extension);
std::string extract_text(std::string_view document, std::string_view extension, const ExtractLimits& limits);

// The same document's whole text up to `max_text_bytes` past its keyword
// part, with that part (what extract_text gives) marked in it.
DocumentText extract_document(std::string_view document, std::string_view extension, std::size_t max_text_bytes);
DocumentText extract_document(std::string_view document, std::string_view extension, const ExtractLimits& limits);

// Loads now what extraction would otherwise read from disk at its first
// document: poppler's global tables and the C library's character-set
// conversions (poppler converts its text with iconv). Called before a
// process forks its workers, they share it and need not read it; the
// conversions' configuration lies outside what a confined worker may open.
void prepare_extraction();

// What an extractor worker runs per request: the text of `kind`'s reader
// (`kind` is the extension) up to `max_text_bytes` past its keyword part, or, for a kind of kOcrRequestPrefix and the
// extension, the recognised scan as encode_ocr_outcome gives it. No
// reader's extension has the prefix, so a file's own extension never asks
// for recognition.
inline constexpr std::string_view kOcrRequestPrefix = "ocr:";
DocumentText extract_in_worker(std::string_view document, std::string_view kind, std::size_t max_text_bytes);

}  // namespace norrith
