// Plain text of the indexed document types: docx, xlsx and pptx members cut
// apart with text searches, PDF through poppler, txt/csv/log as UTF-8.
// Called by the account indexer and the watcher's change application, from the
// main thread and the watch thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norrith {

// Bounds on what one extraction reads out of a ZIP archive, so that a small
// archive that inflates to gigabytes cannot exhaust memory. The defaults lie
// far above what real office documents hold.
struct ExtractLimits {
  // Uncompressed bytes read from one member; past that the member counts as
  // a read failure, keeping the text read so far (cut at a character boundary).
  std::uint64_t max_member_bytes = std::uint64_t{64} << 20;
  // Uncompressed bytes read from one archive over all its members.
  std::uint64_t max_archive_bytes = std::uint64_t{256} << 20;
  // Presentation slide members looked at, in archive order.
  std::size_t max_slides = 10000;
};

// The text of a document held in memory (the whole file's bytes, read by the
// caller), or "" whenever nothing can be extracted; documents of 0 bytes or
// over 10485760 bytes give "". `extension` is already lower-cased. Opens no
// file. Never fails and logs nothing. Thread-safe: PDF extraction is
// serialised internally because poppler's global state is not.
std::string extract_text(std::string_view document, std::string_view extension);
std::string extract_text(std::string_view document, std::string_view extension, const ExtractLimits& limits);

// Loads now what extraction would otherwise read from disk at its first
// document: poppler's global tables and the C library's character-set
// conversions (poppler converts its text with iconv). Called before a
// process forks its workers, they share it and need not read it; the
// conversions' configuration lies outside what a confined worker may open.
void prepare_extraction();

}  // namespace norrith
