// Document text extraction: the reader of the format (index/readers).
#include "index/extract.h"

#include "index/readers/ocr.h"

namespace norrith {

// All the text entry points here lead to extract_nested_text and differ in the limits they pass
// and in how much of the DocumentText they hand back: extract_text just the keyword part,
// extract_document all of it. extract_in_worker picks recognition or extract_document from the
// kind it is given.
void prepare_extraction() { prepare_pdf_reader(); }

std::string extract_text(std::string_view document, std::string_view extension) {
  return extract_text(document, extension, ExtractLimits{});
}

std::string extract_text(std::string_view document, std::string_view extension, const ExtractLimits& limits) {
  // Only the keyword part is read: no whole text past it.
  ExtractLimits keywords_only = limits;
  keywords_only.max_text_bytes = 0;
  DocumentText text = extract_nested_text(document, extension, keywords_only, 0);
  // A separate keyword part is complete in itself; otherwise the keywords are the first
  // keyword_size bytes of the text, and resize drops the rest.
  if (text.separate) return std::move(text.keywords);
  text.text.resize(text.keyword_size);
  return std::move(text.text);
}

DocumentText extract_document(std::string_view document, std::string_view extension, std::size_t max_text_bytes) {
  ExtractLimits limits;
  limits.max_text_bytes = max_text_bytes;
  return extract_nested_text(document, extension, limits, 0);
}

DocumentText extract_document(std::string_view document, std::string_view extension, const ExtractLimits& limits) {
  return extract_nested_text(document, extension, limits, 0);
}

DocumentText extract_in_worker(std::string_view document, std::string_view kind, std::size_t max_text_bytes) {
  // substr stops at the end of a short kind, so "pdf" simply compares unequal and is extracted;
  // "ocr:png" hands "png" to recognition.
  if (kind.substr(0, kOcrRequestPrefix.size()) == kOcrRequestPrefix) {
    return DocumentText::of(encode_ocr_outcome(recognise_document(document, kind.substr(kOcrRequestPrefix.size()))));
  }
  return extract_document(document, kind, max_text_bytes);
}

}  // namespace norrith
