// The document readers behind text extraction: one small unit per format,
// each turning a document's bytes (never a path) into plain text through a
// TextSink. index/extract picks the reader by extension; the e-mail reader
// uses the same table for the attachments it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace norrith {

// The whole text of a document kept by default: 8 MiB, more than the words
// of a thousand-page manual.
inline constexpr std::size_t kDefaultDocumentText = std::size_t{8} << 20;

// A document's text: the whole of it up to the bound, and the part its
// keywords are taken from (the characters its format keeps for them). That
// part is nearly always the text's beginning, and is then not held twice.
struct DocumentText {
  std::string text;
  // The keyword part: the first `keyword_size` bytes of `text`, or, when
  // `separate` holds, `keywords` (an attachment read whole for the text but
  // cut for the keywords).
  std::size_t keyword_size = 0;
  bool separate = false;
  std::string keywords;
  // A PDF read to its last page, every page with a text layer: recognition
  // has nothing to read in it. False when that is not known.
  bool without_scans = false;

  std::string_view keyword_text() const {
    return separate ? std::string_view(keywords) : std::string_view(text).substr(0, keyword_size);
  }
  // A text that is its own keyword part.
  static DocumentText of(std::string whole) {
    DocumentText document;
    document.keyword_size = whole.size();
    document.text = std::move(whole);
    return document;
  }
};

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
  // Bytes of the whole document's text kept beyond the keywords' part (the
  // `max_document_text` setting): readers stop there.
  std::size_t max_text_bytes = kDefaultDocumentText;
};

// Collects a document's text: its keyword part up to a number of characters
// (Unicode scalar values), and the whole text up to a number of bytes past
// that part. Text pieces of one paragraph are joined as they come, so that a
// word split over formatting runs stays one word; `space` and `paragraph`
// mark boundaries, written as one " " or "\n" only between two pieces of
// text (never leading, trailing or doubled).
class TextSink {
 public:
  // Only the keyword part: `extract_text`'s text.
  explicit TextSink(std::size_t max_chars) : TextSink(max_chars, 0) {}
  TextSink(std::size_t keyword_chars, std::size_t max_text_bytes)
      : keyword_chars_(keyword_chars), max_bytes_(max_text_bytes) {}

  // Readers stop gathering once this holds: the rest would be cut anyway.
  bool full() const { return !keywords_open() && text_.size() >= max_bytes_; }

  void text(std::string_view piece);
  void space() {
    if (pending_ == 0) pending_ = ' ';
  }
  void paragraph() { pending_ = '\n'; }
  // A nested document's text (an attachment): whole into the text, its
  // keyword part into the keyword part.
  void nested(const DocumentText& inner);
  // The document has no page for recognition (see DocumentText).
  void without_scans() { without_scans_ = true; }

  // The text, cut to its bounds on character boundaries.
  DocumentText take();

 private:
  bool keywords_open() const { return chars_ < keyword_chars_; }
  // Appends the piece to the whole text, as much as the bounds let in.
  void append_whole(char pending, std::string_view piece, std::size_t keyword_bytes);
  // Appends the piece to a keyword part held apart, cut to its characters.
  void append_keywords(char pending, std::string_view piece);

  std::size_t keyword_chars_;
  std::size_t max_bytes_;
  std::size_t chars_ = 0;  // of the keyword part so far
  char pending_ = 0;
  std::string text_;
  bool separate_ = false;  // the keyword part is `keywords_`, not a prefix of `text_`
  std::string keywords_;
  bool without_scans_ = false;
};

struct DocumentReader {
  std::string_view extension;
  // Appends the document's text to `out`; never fails (what cannot be read
  // gives nothing). `depth` counts the documents this one is nested in
  // (attachments of a message), so that nesting stays bounded.
  void (*read)(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
  // Characters kept of the text for the entry's keywords.
  std::size_t kept_chars;
  // Parsed by an isolated worker: everything but plain text, whose reading
  // is a UTF-8 check.
  bool isolated;
};

// Every reader, one per extension.
std::span<const DocumentReader> document_readers();

// The reader of a lower-cased extension; nullptr when there is none.
const DocumentReader* find_reader(std::string_view extension);

// Prepares the parsers' process-wide state (libxml2, GMime, libgsf) once. Called
// before the extractor's processes are forked, so that the workers inherit
// it instead of building it under their confinement; any thread may call it.
void prepare_document_readers();
void prepare_email_parsing();
void prepare_legacy_office_reading();
// libxml2's part (its parser globals, and a loader that refuses every
// external resource); see index/readers/xml_text.
void prepare_xml_parsing();

// Documents nested deeper than this (a message attached to a message
// attached to ...) are not read.
inline constexpr int kMaxNesting = 3;

// The readers, one per format (see the table in reader.cpp).
void read_plain_text(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
void read_pdf(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
// The text of a document `depth` levels inside another (0: a file of its
// own; an attachment is 1): nothing for 0 bytes, over 10485760 bytes, past
// kMaxNesting or without a reader; else its reader's text, its keyword part
// cut to the characters its format keeps and the whole to the bound.
DocumentText extract_nested_text(std::string_view document, std::string_view extension, const ExtractLimits& limits,
                                int depth);

// Builds poppler's global state now (see prepare_extraction).
void prepare_pdf_reader();
void read_docx(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
void read_xlsx(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
void read_pptx(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
void read_opendocument(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
void read_html(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
void read_epub(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
void read_rtf(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
void read_email(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
void read_doc(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
void read_xls(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);
void read_ppt(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth);

}  // namespace norrith
