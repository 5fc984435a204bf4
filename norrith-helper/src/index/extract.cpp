// Document text extraction: the size limit, then the format's reader.
#include "index/extract.h"

namespace norrith {

namespace {

constexpr std::size_t kMaxExtractFileBytes = 10485760;

}  // namespace

void prepare_extraction() { prepare_pdf_reader(); }

std::string extract_text(std::string_view document, std::string_view extension) {
  return extract_nested_text(document, extension, ExtractLimits{}, 0);
}

std::string extract_text(std::string_view document, std::string_view extension, const ExtractLimits& limits) {
  return extract_nested_text(document, extension, limits, 0);
}

std::string extract_nested_text(std::string_view document, std::string_view extension, const ExtractLimits& limits,
                                int depth) {
  if (document.empty() || document.size() > kMaxExtractFileBytes || depth > kMaxNesting) return "";
  const DocumentReader* reader = find_reader(extension);
  if (reader == nullptr) return "";
  TextSink out(reader->kept_chars);
  reader->read(document, out, limits, depth);
  return out.take();
}

}  // namespace norrith
