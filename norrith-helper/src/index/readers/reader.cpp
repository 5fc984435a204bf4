// The table of readers and the text sink.
#include "index/readers/reader.h"

#include "index/readers/xml_text.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <limits>

namespace norrith {

namespace {

constexpr std::size_t kMaxExtractFileBytes = 10485760;

// Characters kept for the keywords: plain text 2000, PDF 10000, office
// documents 50000, presentations unbounded (as ever); the formats added
// later keep what documents keep.
constexpr std::size_t kPlainChars = 2000;
constexpr std::size_t kPdfChars = 10000;
constexpr std::size_t kDocumentChars = 50000;
constexpr std::size_t kAllChars = std::numeric_limits<std::size_t>::max();

constexpr std::array kReaders = {
    DocumentReader{"txt", read_plain_text, kPlainChars, false},
    DocumentReader{"csv", read_plain_text, kPlainChars, false},
    DocumentReader{"log", read_plain_text, kPlainChars, false},
    DocumentReader{"tsv", read_plain_text, kPlainChars, false},
    DocumentReader{"md", read_plain_text, kPlainChars, false},
    DocumentReader{"markdown", read_plain_text, kPlainChars, false},
    DocumentReader{"rst", read_plain_text, kPlainChars, false},
    DocumentReader{"org", read_plain_text, kPlainChars, false},
    DocumentReader{"adoc", read_plain_text, kPlainChars, false},
    DocumentReader{"tex", read_plain_text, kPlainChars, false},
    DocumentReader{"pdf", read_pdf, kPdfChars, true},
    DocumentReader{"docx", read_docx, kDocumentChars, true},
    DocumentReader{"xlsx", read_xlsx, kDocumentChars, true},
    DocumentReader{"pptx", read_pptx, kAllChars, true},
    DocumentReader{"odt", read_opendocument, kDocumentChars, true},
    DocumentReader{"ods", read_opendocument, kDocumentChars, true},
    DocumentReader{"odp", read_opendocument, kDocumentChars, true},
    DocumentReader{"html", read_html, kDocumentChars, true},
    DocumentReader{"htm", read_html, kDocumentChars, true},
    DocumentReader{"xhtml", read_html, kDocumentChars, true},
    DocumentReader{"epub", read_epub, kDocumentChars, true},
    DocumentReader{"rtf", read_rtf, kDocumentChars, true},
    DocumentReader{"eml", read_email, kDocumentChars, true},
    DocumentReader{"doc", read_doc, kDocumentChars, true},
    DocumentReader{"xls", read_xls, kDocumentChars, true},
    DocumentReader{"ppt", read_ppt, kAllChars, true},
};

std::size_t count_chars(std::string_view text) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars;
}

}  // namespace

void TextSink::text(std::string_view piece) {
  if (piece.empty() || full()) return;
  if (pending_ != 0 && !text_.empty()) {
    text_ += pending_;
    ++chars_;
  }
  pending_ = 0;
  if (max_chars_ != kAllChars) {
    // Only what can be kept is copied: a 10 MiB text file costs its kept part.
    const std::size_t room = max_chars_ - std::min(chars_, max_chars_);
    piece = piece.substr(0, utf8_prefix_length(piece, room));
    chars_ += count_chars(piece);
  }
  text_ += piece;
}

std::string TextSink::take() {
  if (max_chars_ != kAllChars) text_.resize(utf8_prefix_length(text_, max_chars_));
  pending_ = 0;
  // A parser that recovers from a broken encoding may pass its bytes on as
  // they were; the keywords and the answer take UTF-8 only.
  if (!is_valid_utf8(text_)) text_ = to_valid_utf8(text_);
  return std::move(text_);
}

void prepare_document_readers() {
  prepare_xml_parsing();
  prepare_email_parsing();
  prepare_legacy_office_reading();
}

std::span<const DocumentReader> document_readers() { return kReaders; }

const DocumentReader* find_reader(std::string_view extension) {
  for (const DocumentReader& reader : kReaders) {
    if (reader.extension == extension) return &reader;
  }
  return nullptr;
}

void read_plain_text(std::string_view document, TextSink& out, const ExtractLimits&, int) {
  // No encoding is guessed: text that is not UTF-8 gives nothing.
  if (is_valid_utf8(document)) out.text(document);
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
