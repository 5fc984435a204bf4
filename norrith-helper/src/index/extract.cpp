// Document text extraction: ZIP members through libzip, PDF through
// poppler-cpp (serialised), plain text as UTF-8. Every failure gives "" or the
// text gathered so far; nothing is logged.
#include "index/extract.h"

#include "text.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <zip.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace norrith {

namespace {

constexpr std::uint64_t kMaxExtractFileBytes = 10485760;
constexpr std::size_t kPdfChars = 10000;
constexpr std::size_t kPlainChars = 2000;
constexpr std::size_t kDocumentChars = 50000;
constexpr std::size_t kNoCharLimit = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t kFirstBuffer = std::uint64_t{1} << 20;

// Unicode scalar values in valid UTF-8: the bytes that are not continuation bytes.
std::size_t count_chars(std::string_view text) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars;
}

void keep_chars(std::string& text, std::size_t max_chars) {
  text.resize(utf8_prefix_length(text, max_chars));
}

// Joins pieces with single spaces and knows when `max_chars` characters are
// held, so that callers can stop gathering text that would be cut anyway.
class Joiner {
 public:
  explicit Joiner(std::size_t max_chars) : max_chars_(max_chars) {}

  bool full() const { return chars_ >= max_chars_; }

  void add(std::string_view piece) {
    if (any_) {
      text_ += ' ';
      ++chars_;
    }
    any_ = true;
    text_ += piece;
    if (max_chars_ != kNoCharLimit) chars_ += count_chars(piece);
  }

  std::string take() {
    if (max_chars_ != kNoCharLimit) keep_chars(text_, max_chars_);
    return std::move(text_);
  }

 private:
  std::size_t max_chars_;
  std::size_t chars_ = 0;
  bool any_ = false;
  std::string text_;
};

// Calls `on_piece` for each piece of `text` cut at every occurrence of
// `open_mark` (the part before the first occurrence is a piece too), until it
// returns false.
template <typename OnPiece>
void for_each_piece(std::string_view text, std::string_view open_mark, OnPiece on_piece) {
  std::size_t start = 0;
  for (;;) {
    std::size_t next = text.find(open_mark, start);
    std::size_t end = next == std::string_view::npos ? text.size() : next;
    if (!on_piece(text.substr(start, end - start)) || next == std::string_view::npos) return;
    start = next + open_mark.size();
  }
}

// ---------------------------------------------------------------------------
// ZIP archives

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// An archive in memory; the bytes stay the caller's and must outlive it.
zip_t* open_archive(std::string_view document) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(document.data(), document.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr && source != nullptr) zip_source_free(source);  // still ours when the open failed
  zip_error_fini(&error);
  return archive;
}

// One archive opened read-only, with the uncompressed bytes still allowed to
// be read from it.
class Archive {
 public:
  Archive(std::string_view document, const ExtractLimits& limits)
      : zip_(open_archive(document)),
        member_cap_(limits.max_member_bytes),
        remaining_(limits.max_archive_bytes) {}

  bool ok() const { return zip_ != nullptr; }

  // Index of the member with exactly this (raw) name.
  std::optional<zip_uint64_t> locate(const char* name) const {
    zip_int64_t index = zip_name_locate(zip_.get(), name, ZIP_FL_ENC_RAW);
    if (index < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(index);
  }

  zip_uint64_t member_count() const {
    zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
    return count < 0 ? 0 : static_cast<zip_uint64_t>(count);
  }

  // The member's raw name bytes, "" when it cannot be read.
  std::string_view member_name(zip_uint64_t index) const {
    const char* name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW);
    return name ? std::string_view(name) : std::string_view();
  }

  // Reads a member completely into `out`. False when the member is encrypted
  // (it counts as missing: `out` is empty), cannot be opened or read, or
  // holds more than the member or archive budget allows; `out` then keeps
  // what was read, cut at a character boundary.
  bool read(zip_uint64_t index, std::string& out) {
    out.clear();
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(zip_.get(), index, 0, &info) != 0) return false;
    if ((info.valid & ZIP_STAT_ENCRYPTION_METHOD) && info.encryption_method != ZIP_EM_NONE) {
      return false;
    }
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(zip_.get(), index, 0));
    if (!file) return false;

    const std::uint64_t cap = std::min(member_cap_, remaining_);
    // One byte beyond the cap tells a member that fits from one that does not.
    const std::uint64_t window = cap + 1;
    // The recorded size is only a hint (a forged one must not make every
    // member cost a large allocation); the buffer doubles as data arrives.
    std::uint64_t first = (info.valid & ZIP_STAT_SIZE) ? std::min(info.size, kFirstBuffer - 1) + 1 : kFirstBuffer;
    out.resize(static_cast<std::size_t>(std::min(first, window)));
    std::uint64_t filled = 0;
    bool complete = true;
    for (;;) {
      if (filled == out.size()) {
        if (filled >= window) {
          complete = false;
          break;
        }
        out.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(window, std::max<std::uint64_t>(65536, filled * 2))));
      }
      zip_int64_t n = zip_fread(file.get(), out.data() + filled, out.size() - filled);
      if (n < 0) {
        complete = false;
        break;
      }
      if (n == 0) break;
      filled += static_cast<std::uint64_t>(n);
    }
    filled = std::min(filled, cap);
    out.resize(static_cast<std::size_t>(filled));
    remaining_ -= filled;
    if (!complete) out.resize(utf8_whole_prefix(out).size());
    return complete;
  }

 private:
  std::unique_ptr<zip_t, ZipDiscard> zip_;
  std::uint64_t member_cap_;
  std::uint64_t remaining_;
};

// The text of every element between `open_mark` and `close_mark` in one
// member: after the first ">" of the piece, before the closing mark.
std::string cut_elements(std::string_view document, const ExtractLimits& limits, const char* member,
                         std::string_view open_mark, std::string_view close_mark,
                         bool keep_empty) {
  Archive archive(document, limits);
  if (!archive.ok()) return "";
  std::optional<zip_uint64_t> index = archive.locate(member);
  if (!index) return "";
  std::string xml;
  archive.read(*index, xml);  // a read failure keeps what was read before it
  if (!is_valid_utf8(xml)) return "";

  Joiner joined(kDocumentChars);
  for_each_piece(xml, open_mark, [&](std::string_view piece) {
    std::size_t close = piece.find(close_mark);
    if (close != std::string_view::npos) {
      std::size_t tag_end = piece.find('>');
      if (tag_end < close) {
        std::string_view text = piece.substr(tag_end + 1, close - tag_end - 1);
        if (keep_empty || !text.empty()) joined.add(text);
      }
    }
    return !joined.full();
  });
  return joined.take();
}

bool is_slide_member(std::string_view name) {
  return name.starts_with("ppt/slides/slide") && name.ends_with(".xml");
}

std::string extract_presentation(std::string_view document, const ExtractLimits& limits) {
  Archive archive(document, limits);
  if (!archive.ok()) return "";
  Joiner joined(kNoCharLimit);
  std::size_t slides = 0;
  std::string xml;
  const zip_uint64_t count = archive.member_count();
  for (zip_uint64_t i = 0; i < count && slides < limits.max_slides; ++i) {
    if (!is_slide_member(archive.member_name(i))) continue;
    ++slides;
    if (!archive.read(i, xml) || !is_valid_utf8(xml)) continue;
    for_each_piece(xml, "<a:t>", [&](std::string_view piece) {
      std::size_t close = piece.find("</a:t>");
      if (close != std::string_view::npos) joined.add(piece.substr(0, close));
      return true;
    });
  }
  return joined.take();
}

// ---------------------------------------------------------------------------
// PDF

// poppler keeps global state that is not safe under concurrent use.
std::mutex pdf_mutex;

void ignore_poppler_message(const std::string&, void*) {}

// The smallest document poppler opens without repairing it: one empty page.
constexpr std::string_view kKeptOpenPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 1 1]>>endobj\n"
    "xref\n0 4\n0000000000 65535 f \n0000000009 00000 n \n0000000052 00000 n \n0000000101 00000 n \n"
    "trailer<</Size 4/Root 1 0 R>>\nstartxref\n160\n%%EOF\n";

// poppler builds its global parameters (font tables, found on disk) when the
// first document opens and frees them when the last one closes: a sixth of
// a worker's time went to that, once per PDF. One tiny document stays open
// for the life of the process so that they are built once. Never freed:
// threads still running at exit may be parsing.
void keep_poppler_initialised() {
  static const poppler::document* kept = poppler::document::load_from_raw_data(
      kKeptOpenPdf.data(), static_cast<int>(kKeptOpenPdf.size()));
  (void)kept;
}

// Once per process, under pdf_mutex.
void prepare_poppler() {
  static const bool prepared = [] {
    poppler::set_debug_error_function(ignore_poppler_message, nullptr);
    keep_poppler_initialised();
    // The first text conversion loads the C library's conversion
    // configuration; later ones use what it loaded.
    poppler::ustring::from_latin1("x").to_utf8();
    return true;
  }();
  (void)prepared;
}

std::string extract_pdf(std::string_view data) {
  std::lock_guard<std::mutex> lock(pdf_mutex);
  prepare_poppler();

  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!document || document->is_locked()) return "";

  // Page by page, in reading order (the layout pdftotext gives by default,
  // each page ending with a form feed), stopping once the kept text is held.
  std::string text;
  std::size_t chars = 0;
  const int pages = document->pages();
  for (int i = 0; i < pages && chars < kPdfChars; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) continue;
    poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string piece = to_valid_utf8(std::string_view(utf8.data(), utf8.size()));
    text += piece;
    chars += count_chars(piece);
  }
  keep_chars(text, kPdfChars);
  return text;
}

// ---------------------------------------------------------------------------
// Plain text

std::string extract_plain_text(std::string_view document) {
  if (!is_valid_utf8(document)) return "";
  return std::string(document.substr(0, utf8_prefix_length(document, kPlainChars)));
}

}  // namespace

void prepare_extraction() {
  std::lock_guard<std::mutex> lock(pdf_mutex);
  prepare_poppler();
}

std::string extract_text(std::string_view document, std::string_view extension) {
  return extract_text(document, extension, ExtractLimits{});
}

std::string extract_text(std::string_view document, std::string_view extension, const ExtractLimits& limits) {
  if (document.empty() || document.size() > kMaxExtractFileBytes) return "";
  if (extension == "pdf") return extract_pdf(document);
  if (extension == "txt" || extension == "csv" || extension == "log") return extract_plain_text(document);
  if (extension == "docx") {
    return cut_elements(document, limits, "word/document.xml", "<w:t", "</w:t>", true);
  }
  if (extension == "xlsx") {
    return cut_elements(document, limits, "xl/sharedStrings.xml", "<t", "</t>", false);
  }
  if (extension == "pptx") return extract_presentation(document, limits);
  return "";
}

}  // namespace norrith
