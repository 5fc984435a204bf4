// Document text extraction: the reader of the format (index/readers).
#include "index/extract.h"

#include "index/readers/ocr.h"

namespace norrith {

void prepare_extraction() { prepare_pdf_reader(); }

std::string extract_text(std::string_view document, std::string_view extension) {
  return extract_nested_text(document, extension, ExtractLimits{}, 0);
}

std::string extract_text(std::string_view document, std::string_view extension, const ExtractLimits& limits) {
  return extract_nested_text(document, extension, limits, 0);
}

std::string extract_in_worker(std::string_view document, std::string_view kind) {
  if (kind.substr(0, kOcrRequestPrefix.size()) == kOcrRequestPrefix) {
    return encode_ocr_outcome(recognise_document(document, kind.substr(kOcrRequestPrefix.size())));
  }
  return extract_text(document, kind);
}

}  // namespace norrith
