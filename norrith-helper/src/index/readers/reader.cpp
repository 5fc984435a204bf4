// The table of readers and the text sink.
#include "index/readers/reader.h"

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

void TextSink::append_whole(char pending, std::string_view piece, std::size_t keyword_bytes) {
  if (pending != 0 && !text_.empty()) text_ += pending;
  // Past the keyword part the whole text takes what the byte bound leaves;
  // only that is copied, so a 10 MiB text file costs what is kept of it.
  const std::size_t room = std::max(keyword_bytes, max_bytes_ - std::min(max_bytes_, text_.size()));
  if (piece.size() > room) piece = utf8_whole_prefix(piece.substr(0, room));
  text_ += piece;
}

void TextSink::append_keywords(char pending, std::string_view piece) {
  if (pending != 0 && !keywords_.empty()) {
    keywords_ += pending;
    ++chars_;
  }
  if (keyword_chars_ != kAllChars) {
    const std::size_t room = keyword_chars_ - std::min(chars_, keyword_chars_);
    piece = piece.substr(0, utf8_prefix_length(piece, room));
    chars_ += count_chars(piece);
  }
  keywords_ += piece;
}

void TextSink::text(std::string_view piece) {
  if (piece.empty() || full()) return;
  const char pending = pending_;
  pending_ = 0;
  if (separate_) {
    if (keywords_open()) append_keywords(pending, piece);
    append_whole(pending, piece, 0);
    return;
  }
  // The keyword part is the beginning of the text: counted as it grows, so
  // that the text goes on past the byte bound until that part is complete.
  std::size_t keyword_bytes = 0;
  if (keywords_open()) {
    if (pending != 0 && !text_.empty()) ++chars_;
    keyword_bytes = piece.size();
    if (keyword_chars_ != kAllChars) {
      const std::size_t room = keyword_chars_ - std::min(chars_, keyword_chars_);
      keyword_bytes = utf8_prefix_length(piece, room);
      chars_ += count_chars(piece.substr(0, keyword_bytes));
    }
  }
  append_whole(pending, piece, keyword_bytes);
}

void TextSink::nested(const DocumentText& inner) {
  if (inner.text.empty() || full()) return;
  const std::string_view inner_keywords = inner.keyword_text();
  if (!separate_ && keywords_open() && inner_keywords != inner.text) {
    // The attachment's keyword part was cut: from here on the two parts
    // differ. All of the text so far lies within the keyword part.
    keywords_ = text_;
    separate_ = true;
  }
  if (!separate_) return text(inner.text);
  const char pending = pending_;
  pending_ = 0;
  if (keywords_open() && !inner_keywords.empty()) append_keywords(pending, inner_keywords);
  append_whole(pending, inner.text, 0);
}

DocumentText TextSink::take() {
  DocumentText document;
  document.without_scans = without_scans_;
  pending_ = 0;
  if (separate_) {
    if (keyword_chars_ != kAllChars) keywords_.resize(utf8_prefix_length(keywords_, keyword_chars_));
  } else {
    document.keyword_size =
        keyword_chars_ == kAllChars ? text_.size() : utf8_prefix_length(text_, keyword_chars_);
  }
  // A parser that recovers from a broken encoding may pass its bytes on as
  // they were; the keywords, the answer and the index take UTF-8 only. The
  // keyword part is mended on its own, as it was cut.
  if (!is_valid_utf8(text_)) {
    if (!separate_) {
      keywords_ = to_valid_utf8(std::string_view(text_).substr(0, document.keyword_size));
      separate_ = true;
    }
    text_ = to_valid_utf8(text_);
  }
  if (separate_ && !is_valid_utf8(keywords_)) keywords_ = to_valid_utf8(keywords_);
  if (separate_ && std::string_view(text_).starts_with(keywords_)) {
    separate_ = false;
    document.keyword_size = keywords_.size();
  }
  document.separate = separate_;
  if (separate_) document.keywords = std::move(keywords_);
  document.text = std::move(text_);
  return document;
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

DocumentText extract_nested_text(std::string_view document, std::string_view extension, const ExtractLimits& limits,
                                 int depth) {
  if (document.empty() || document.size() > kMaxExtractFileBytes || depth > kMaxNesting) return {};
  const DocumentReader* reader = find_reader(extension);
  if (reader == nullptr) return {};
  TextSink out(reader->kept_chars, limits.max_text_bytes);
  reader->read(document, out, limits, depth);
  return out.take();
}

}  // namespace norrith
