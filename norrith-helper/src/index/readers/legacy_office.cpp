// Word, Excel and PowerPoint 97-2003 documents (.doc, .xls, .ppt). libgsf
// opens the OLE2 compound file from memory; the text is read out of its
// streams by the small parsers below. Every length, count and offset taken
// from the file is checked against the bytes it points into before use, in
// 64-bit arithmetic, so that no value a hostile file holds can overflow.
#include "index/readers/reader.h"
#include "text.h"

#include <gsf/gsf-infile-impl.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>
#include <unicode/ucnv.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norrith {

namespace {

// --- little-endian fields, bounds-checked -------------------------------------------

// The bytes of one stream or record; every read names its offset and fails
// (gives nullopt) when the field does not lie wholly inside.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string_view data) : data_(data) {}

  std::size_t size() const { return data_.size(); }
  std::string_view data() const { return data_; }
  bool holds(std::uint64_t at, std::uint64_t length) const {
    return at <= data_.size() && length <= data_.size() - at;
  }
  std::optional<std::uint8_t> u8(std::uint64_t at) const {
    if (!holds(at, 1)) return std::nullopt;
    return static_cast<std::uint8_t>(data_[at]);
  }
  std::optional<std::uint16_t> u16(std::uint64_t at) const {
    if (!holds(at, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
  }
  std::optional<std::uint32_t> u32(std::uint64_t at) const {
    if (!holds(at, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 |
                                      static_cast<std::uint32_t>(byte(at + 3)) << 24);
  }
  std::optional<double> f64(std::uint64_t at) const {
    if (!holds(at, 8)) return std::nullopt;
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | byte(at + i);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // The bytes [at, at + length) cut to what the data holds.
  std::string_view slice(std::uint64_t at, std::uint64_t length) const {
    if (at >= data_.size()) return {};
    return data_.substr(at, std::min<std::uint64_t>(length, data_.size() - at));
  }

 private:
  std::uint32_t byte(std::uint64_t at) const { return static_cast<unsigned char>(data_[at]); }
  std::string_view data_;
};

// --- the compound file -------------------------------------------------------------

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GOwned = std::unique_ptr<T, GObjectUnref>;

class CompoundFile {
 public:
  // `document` must outlive this: libgsf reads it in place.
  explicit CompoundFile(std::string_view document) {
    // The header alone takes 512 bytes.
    if (document.size() < 512) return;
    input_.reset(gsf_input_memory_new(reinterpret_cast<const guint8*>(document.data()),
                                      static_cast<gsf_off_t>(document.size()), FALSE));
    if (input_) infile_.reset(gsf_infile_msole_new(input_.get(), nullptr));
  }

  explicit operator bool() const { return infile_ != nullptr; }

  // The top-level stream of this name (ASCII letters compared without case,
  // as writers differ: "Workbook", "WORKBOOK"), read whole but for what
  // lies past `max_bytes`; nullopt when there is none or it cannot be read.
  std::optional<std::string> stream(std::string_view name, std::uint64_t max_bytes) const {
    if (!infile_) return std::nullopt;
    const int children = gsf_infile_num_children(infile_.get());
    for (int i = 0; i < children; ++i) {
      const char* child_name = gsf_infile_name_by_index(infile_.get(), i);
      if (child_name == nullptr || !same_name(child_name, name)) continue;
      // Through the class, as gsf_infile_child_by_index would, but without
      // its warning on stderr for each stream a hostile file breaks.
      GError* error = nullptr;
      GOwned<GsfInput> child(GSF_INFILE_CLASS(G_OBJECT_GET_CLASS(infile_.get()))->child_by_index(infile_.get(), i, &error));
      g_clear_error(&error);
      if (!child) return std::nullopt;
      const gsf_off_t size = gsf_input_size(child.get());
      if (size < 0) return std::nullopt;
      std::string bytes(std::min<std::uint64_t>(static_cast<std::uint64_t>(size), max_bytes), '\0');
      if (!bytes.empty() &&
          gsf_input_read(child.get(), bytes.size(), reinterpret_cast<guint8*>(bytes.data())) == nullptr) {
        return std::nullopt;
      }
      return bytes;
    }
    return std::nullopt;
  }

 private:
  static bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  }

  // Declared first, so released last: the compound file holds the input.
  GOwned<GsfInput> input_;
  GOwned<GsfInfile> infile_;
};

// A stream is never longer than the file that holds it; the member bound of
// the archive readers caps it as well.
std::uint64_t stream_bound(std::string_view document, const ExtractLimits& limits) {
  return std::min<std::uint64_t>(document.size(), limits.max_member_bytes);
}

// --- text -----------------------------------------------------------------------------

// Windows-1252's characters at 0x80-0x9F (0: none there); the other bytes
// are their Latin-1 code points. Word's 8-bit pieces are in this code page.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char16_t cp1252(std::uint8_t byte) { return byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : byte; }

// UTF-16 code units joined into UTF-8 characters: a surrogate pair may be
// split over two pieces of a Word document; a lone surrogate is dropped.
class Utf16Decoder {
 public:
  void unit(char16_t u, std::string& out) {
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
      return;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      if (high_ != 0) append_utf8(out, 0x10000 + ((char32_t{high_} - 0xD800) << 10) + (u - 0xDC00));
      high_ = 0;
      return;
    }
    high_ = 0;
    if (u != 0) append_utf8(out, u);
  }
  void reset() { high_ = 0; }

 private:
  char16_t high_ = 0;
};

// Text of one document on its way to the sink, written in runs.
class TextRun {
 public:
  explicit TextRun(TextSink& out) : out_(out) {}
  ~TextRun() { flush(); }

  bool full() const { return out_.full(); }

  void unit(char16_t u) {
    decoder_.unit(u, run_);
    if (run_.size() >= 4096) flush();
  }
  void utf8(std::string_view text) {
    decoder_.reset();
    run_ += text;
    if (run_.size() >= 4096) flush();
  }
  void space() {
    flush();
    out_.space();
  }
  void paragraph() {
    flush();
    out_.paragraph();
  }
  void flush() {
    decoder_.reset();
    out_.text(run_);
    run_.clear();
  }

 private:
  TextSink& out_;
  std::string run_;
  Utf16Decoder decoder_;
};

// --- Word -----------------------------------------------------------------------------

// Word's characters of special meaning. Field codes (between 0x13 and 0x14)
// are instructions, not text; the result (0x14 to 0x15) is what the reader
// sees. Paragraph, cell, page and column marks end a paragraph; tabs and line
// breaks separate words; the optional hyphen joins the halves of a word.
class WordText {
 public:
  explicit WordText(TextSink& out) : text_(out) {}

  bool full() const { return text_.full(); }

  void character(char16_t c) {
    switch (c) {
      case 0x13:
        if (fields_.size() < kMaxFieldDepth) {
          fields_.push_back(true);
          ++instructions_;
        }
        return;
      case 0x14:
        if (!fields_.empty() && fields_.back()) {
          fields_.back() = false;
          --instructions_;
        }
        return;
      case 0x15:
        if (!fields_.empty()) {
          if (fields_.back()) --instructions_;
          fields_.pop_back();
        }
        return;
      default:
        break;
    }
    if (instructions_ > 0) return;
    switch (c) {
      case 0x07:  // end of a table cell or row
      case 0x0C:  // page or section break
      case 0x0D:  // paragraph
      case 0x0E:  // column break
        text_.paragraph();
        return;
      case 0x09:
      case 0x0B:  // line break
      case 0xA0:  // no-break space
        text_.space();
        return;
      case 0x1E:  // no-break hyphen
        text_.unit('-');
        return;
      default:
        // Anchors of pictures, footnote and comment references, the optional
        // hyphen (0x1F) and other controls are no text.
        if (c < 0x20) return;
        text_.unit(c);
    }
  }

 private:
  // Fields nested deeper than this are read as text: a hostile document
  // cannot make the stack grow without bound.
  static constexpr std::size_t kMaxFieldDepth = 64;

  TextRun text_;
  std::vector<bool> fields_;  // per open field: still in its instructions
  std::size_t instructions_ = 0;
};

// The piece table: the document's characters, in order, as pieces of the
// WordDocument stream, each 8-bit (Windows-1252) or UTF-16.
void read_pieces(const Bytes& word, const Bytes& table, std::uint32_t fc_clx, std::uint32_t lcb_clx, WordText& text) {
  if (!table.holds(fc_clx, lcb_clx)) return;
  const Bytes clx(table.slice(fc_clx, lcb_clx));
  // Prc entries (property modifiers of the pieces) come first; then one Pcdt.
  std::uint64_t at = 0;
  std::uint32_t lcb = 0;
  for (;;) {
    const auto kind = clx.u8(at);
    if (!kind) return;
    if (*kind == 0x01) {
      const auto size = clx.u16(at + 1);
      if (!size) return;
      at += 3 + std::uint64_t{*size};
    } else if (*kind == 0x02) {
      const auto size = clx.u32(at + 1);
      if (!size || !clx.holds(at + 5, *size)) return;
      lcb = *size;
      at += 5;
      break;
    } else {
      return;
    }
  }
  // n + 1 character positions, then n piece descriptors of 8 bytes.
  if (lcb < 4 + 4 + 8 || (lcb - 4) % 12 != 0) return;
  const std::uint64_t pieces = (lcb - 4) / 12;
  const Bytes plc(clx.slice(at, lcb));
  const std::uint64_t descriptors = 4 * (pieces + 1);
  // Pieces of a sound document do not overlap, so they hold no more
  // characters than the stream has bytes; a hostile table that points many
  // pieces at the same bytes (field instructions, which give no text, would
  // not fill the sink) is read up to that much.
  std::uint64_t budget = word.size();
  for (std::uint64_t i = 0; i < pieces && budget > 0 && !text.full(); ++i) {
    const auto start = plc.u32(4 * i);
    const auto end = plc.u32(4 * (i + 1));
    const auto fc = plc.u32(descriptors + 8 * i + 2);
    if (!start || !end || !fc) return;
    if (*end <= *start) continue;
    const std::uint64_t count = *end - *start;
    const bool compressed = (*fc & 0x40000000u) != 0;
    const std::uint64_t offset = compressed ? (*fc & 0x3FFFFFFFu) / 2 : (*fc & 0x3FFFFFFFu);
    // A piece that runs past the stream keeps its characters that are there.
    const std::uint64_t characters = std::min(count, budget);
    budget -= characters;
    const std::string_view bytes = word.slice(offset, compressed ? characters : 2 * characters);
    if (compressed) {
      for (std::size_t k = 0; k < bytes.size() && !text.full(); ++k) {
        text.character(cp1252(static_cast<std::uint8_t>(bytes[k])));
      }
    } else {
      for (std::size_t k = 0; k + 1 < bytes.size() && !text.full(); k += 2) {
        text.character(static_cast<char16_t>(static_cast<unsigned char>(bytes[k]) |
                                             static_cast<unsigned char>(bytes[k + 1]) << 8));
      }
    }
  }
}

// The FIB: a fixed base, then three arrays, each after its count.
constexpr std::size_t kFibBase = 32;
constexpr std::uint16_t kWordIdent = 0xA5EC;
constexpr std::uint16_t kFirstWord97Fib = 0x00C1;
constexpr std::size_t kClxPair = 33;  // fcClx/lcbClx in FibRgFcLcb97

}  // namespace

void prepare_legacy_office_reading() {
  static std::once_flag once;
  std::call_once(once, [] {
    gsf_init();
    // libgsf reports each broken sector chain of a hostile file on stderr;
    // a document that cannot be read gives no text, and that is all.
    g_log_set_handler("libgsf:msole",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    // The classes the readers use are built now, before the workers fork.
    g_type_class_unref(g_type_class_ref(GSF_INPUT_MEMORY_TYPE));
    g_type_class_unref(g_type_class_ref(GSF_INFILE_MSOLE_TYPE));
  });
}

void read_doc(std::string_view document, TextSink& out, const ExtractLimits& limits, int) {
  prepare_legacy_office_reading();
  const CompoundFile file(document);
  if (!file) return;
  const std::uint64_t bound = stream_bound(document, limits);
  const std::optional<std::string> word_stream = file.stream("WordDocument", bound);
  if (!word_stream) return;
  const Bytes word(*word_stream);
  const auto ident = word.u16(0);
  const auto fib = word.u16(2);
  const auto flags = word.u16(0x0A);
  if (!ident || *ident != kWordIdent || !fib || !flags) return;
  const bool complex = (*flags & 0x0004) != 0;
  const bool encrypted = (*flags & 0x0100) != 0;
  const bool table1 = (*flags & 0x0200) != 0;
  if (encrypted) return;
  WordText text(out);

  if (*fib < kFirstWord97Fib) {
    // Word 6 and 95: unless saved fast (a piece table of another layout), the
    // text lies whole between fcMin and fcMac, in the ANSI code page.
    const auto fc_min = word.u32(0x18);
    const auto fc_mac = word.u32(0x1C);
    if (complex || !fc_min || !fc_mac || *fc_mac <= *fc_min) return;
    const std::string_view bytes = word.slice(*fc_min, *fc_mac - *fc_min);
    for (std::size_t k = 0; k < bytes.size() && !text.full(); ++k) {
      text.character(cp1252(static_cast<std::uint8_t>(bytes[k])));
    }
    return;
  }

  const auto csw = word.u16(kFibBase);
  if (!csw) return;
  const std::uint64_t lw_count_at = kFibBase + 2 + 2 * std::uint64_t{*csw};
  const auto cslw = word.u16(lw_count_at);
  if (!cslw) return;
  const std::uint64_t fc_count_at = lw_count_at + 2 + 4 * std::uint64_t{*cslw};
  const auto pairs = word.u16(fc_count_at);
  if (!pairs || *pairs <= kClxPair) return;
  const std::uint64_t clx_at = fc_count_at + 2 + 8 * kClxPair;
  const auto fc_clx = word.u32(clx_at);
  const auto lcb_clx = word.u32(clx_at + 4);
  if (!fc_clx || !lcb_clx) return;
  const std::optional<std::string> table_stream = file.stream(table1 ? "1Table" : "0Table", bound);
  if (!table_stream) return;
  read_pieces(word, Bytes(*table_stream), *fc_clx, *lcb_clx, text);
}

// --- Excel ------------------------------------------------------------------------------

namespace {

namespace record {
constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kHeader = 0x0014;
constexpr std::uint16_t kNote = 0x001C;
constexpr std::uint16_t kFooter = 0x0015;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kFilePass = 0x002F;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kCodePage = 0x0042;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kMulRk = 0x00BD;
constexpr std::uint16_t kRString = 0x00D6;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kTxo = 0x01B6;
constexpr std::uint16_t kBoolErr = 0x0205;
constexpr std::uint16_t kLabelSst = 0x00FD;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kLabel = 0x0204;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kRk = 0x027E;
constexpr std::uint16_t kBof = 0x0809;
}  // namespace record

// A number as the cell holds it, the way a spreadsheet stores it in text: a
// whole number without a fraction, any other in the shortest form that reads
// back to the same value.
std::string number_text(double value) {
  if (!std::isfinite(value)) return "";
  char buffer[32];
  std::to_chars_result written;
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    written = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(value));
  } else {
    written = std::to_chars(buffer, buffer + sizeof buffer, value);
  }
  return std::string(buffer, written.ptr);
}

// An RK number: 30 bits of an integer or of a double's high bits, perhaps
// scaled by 100.
double rk_value(std::uint32_t rk) {
  double value;
  if (rk & 2) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 1) ? value / 100 : value;
}

struct ConverterClose {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// The 8-bit strings of an Excel 5/95 workbook are in the code page its
// CODEPAGE record names (Windows-1252 when it names none).
class CodePage {
 public:
  void set(std::uint16_t code_page) {
    if (code_page == 1200 || code_page == code_page_) return;  // 1200: UTF-16, nothing 8-bit
    const std::string name = code_page == 10000 ? "macintosh" : "cp" + std::to_string(code_page);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status)) return;
    converter_ = std::move(converter);
    code_page_ = code_page;
  }

  // Out: anything with unit(char16_t), such as TextRun or Utf8Units.
  template <class Out>
  void convert(std::string_view bytes, Out& text) {
    if (!converter_) {
      for (char c : bytes) text.unit(cp1252(static_cast<std::uint8_t>(c)));
      return;
    }
    // At most two UTF-16 units per byte.
    std::u16string units(2 * bytes.size() + 2, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucnv_toUChars(converter_.get(), units.data(), static_cast<int32_t>(units.size()),
                                         bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return;
    for (int32_t i = 0; i < length; ++i) text.unit(units[i]);
  }

 private:
  std::unique_ptr<UConverter, ConverterClose> converter_;
  std::uint16_t code_page_ = 0;
};

// The bytes of a record and of the CONTINUE records after it, read as one.
// Characters of a string that runs on into a CONTINUE record start there
// with a new byte that says whether they are 8-bit or 16-bit.
class ContinuedBytes {
 public:
  void add(std::string_view segment) { segments_.push_back(segment); }

  std::optional<std::uint8_t> u8() {
    if (!next_segment_if_done()) return std::nullopt;
    return static_cast<std::uint8_t>(segments_[segment_][at_++]);
  }
  std::optional<std::uint16_t> u16() {
    const auto low = u8();
    const auto high = u8();
    if (!low || !high) return std::nullopt;
    return static_cast<std::uint16_t>(*low | *high << 8);
  }
  std::optional<std::uint32_t> u32() {
    const auto low = u16();
    const auto high = u16();
    if (!low || !high) return std::nullopt;
    return static_cast<std::uint32_t>(*low | static_cast<std::uint32_t>(*high) << 16);
  }
  bool skip(std::uint64_t count) {
    while (count > 0) {
      if (!next_segment_if_done()) return false;
      const std::uint64_t step = std::min<std::uint64_t>(count, segments_[segment_].size() - at_);
      at_ += step;
      count -= step;
    }
    return true;
  }
  // `count` characters, 16-bit when `wide`, appended to `out` as UTF-8.
  bool characters(std::uint64_t count, bool wide, std::string& out) {
    Utf16Decoder decoder;
    while (count > 0) {
      if (segment_ >= segments_.size()) return false;
      if (at_ == segments_[segment_].size()) {
        if (segment_ + 1 >= segments_.size()) return false;
        ++segment_;
        at_ = 0;
        const auto flags = u8();
        if (!flags) return false;
        wide = (*flags & 1) != 0;
        continue;
      }
      const std::string_view segment = segments_[segment_];
      const std::uint64_t width = wide ? 2 : 1;
      const std::uint64_t here = std::min<std::uint64_t>(count, (segment.size() - at_) / width);
      if (here == 0) return false;  // half a character before the segment's end
      for (std::uint64_t k = 0; k < here; ++k, at_ += width) {
        const auto low = static_cast<unsigned char>(segment[at_]);
        decoder.unit(wide ? static_cast<char16_t>(low | static_cast<unsigned char>(segment[at_ + 1]) << 8) : low, out);
      }
      count -= here;
    }
    return true;
  }

 private:
  bool next_segment_if_done() {
    while (segment_ < segments_.size() && at_ == segments_[segment_].size()) {
      ++segment_;
      at_ = 0;
    }
    return segment_ < segments_.size();
  }

  std::vector<std::string_view> segments_;
  std::size_t segment_ = 0;
  std::size_t at_ = 0;
};

// One string of the shared-strings table, as UTF-8; false when the table
// ends before it does.
bool read_shared_string(ContinuedBytes& in, std::string& value) {
  const auto count = in.u16();
  const auto flags = in.u8();
  if (!count || !flags) return false;
  std::uint16_t runs = 0;
  std::uint32_t extra = 0;
  if (*flags & 0x08) {
    const auto n = in.u16();
    if (!n) return false;
    runs = *n;
  }
  if (*flags & 0x04) {
    const auto n = in.u32();
    if (!n) return false;
    extra = *n;
  }
  if (!in.characters(*count, (*flags & 0x01) != 0, value)) return false;
  return in.skip(4 * std::uint64_t{runs}) && in.skip(extra);
}

// UTF-16 code units gathered as UTF-8, for text that is looked at before
// it is written.
struct Utf8Units {
  void unit(char16_t u) { decoder.unit(u, text); }
  std::string text;
  Utf16Decoder decoder;
};

// A string stored in one record: BIFF8 characters after a flags byte, or
// BIFF5 bytes in the workbook's code page.
template <class Out>
void record_string(const Bytes& data, std::uint64_t at, std::uint64_t count, bool biff8, CodePage& code_page,
                   Out& text) {
  if (!biff8) {
    code_page.convert(data.slice(at, count), text);
    return;
  }
  const auto flags = data.u8(at);
  if (!flags) return;
  const bool wide = (*flags & 0x01) != 0;
  // Rich-text runs and phonetic data, when flagged, come before the characters.
  std::uint64_t first = at + 1;
  if (*flags & 0x08) first += 2;
  if (*flags & 0x04) first += 4;
  const std::string_view bytes = data.slice(first, wide ? 2 * count : count);
  if (wide) {
    for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
      text.unit(static_cast<char16_t>(static_cast<unsigned char>(bytes[k]) |
                                      static_cast<unsigned char>(bytes[k + 1]) << 8));
    }
  } else {
    for (char c : bytes) text.unit(static_cast<unsigned char>(c));
  }
}

// The text of a page header or footer: its codes (&L, &C and &R start a
// section; &P, &N, &D, &T, &F, &A, &Z and &G put in the page number, date,
// file name, picture; &B, &I and the like switch formatting; &"font,style",
// &12 and &KRRGGBB set the font) give no words; && is one '&'.
void header_text(std::string_view code, TextRun& text) {
  std::size_t at = 0;
  while (at < code.size()) {
    const std::size_t amp = code.find('&', at);
    text.utf8(code.substr(at, amp == std::string_view::npos ? code.size() - at : amp - at));
    if (amp == std::string_view::npos || amp + 1 >= code.size()) return;
    at = amp + 2;
    const char c = code[amp + 1];
    if (c == '&') {
      text.utf8("&");
    } else if (c == '"') {
      const std::size_t close = code.find('"', at);
      at = close == std::string_view::npos ? code.size() : close + 1;
    } else if (c >= '0' && c <= '9') {
      while (at < code.size() && code[at] >= '0' && code[at] <= '9') ++at;
    } else if (c == 'K' || c == 'k') {
      at = std::min(code.size(), at + 6);
    } else if (std::string_view("LCRPNDTFAZG").find(c) != std::string_view::npos) {
      text.space();
    }
    // Anything else switches formatting, which may fall inside a word.
  }
}

// The text Excel shows for a cell's error code.
std::string_view error_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return "";
  }
}

// A boolean or an error, as a cell shows it: a constant (BOOLERR) and a
// formula's result both hold the value in one byte and say which it is.
void bool_or_error(std::uint8_t value, bool error, TextRun& text) {
  text.utf8(error ? error_text(value) : value != 0 ? "TRUE" : "FALSE");
  text.paragraph();
}

struct BiffRecord {
  std::uint16_t type;
  Bytes data;
};

// The records of a workbook stream in order; stops at the first that runs
// past the stream.
class BiffRecords {
 public:
  explicit BiffRecords(const Bytes& stream) : stream_(stream) {}
  std::optional<BiffRecord> next() {
    const auto type = stream_.u16(at_);
    const auto length = stream_.u16(at_ + 2);
    if (!type || !length || !stream_.holds(at_ + 4, *length)) return std::nullopt;
    BiffRecord record{*type, Bytes(stream_.slice(at_ + 4, *length))};
    at_ += 4 + std::uint64_t{*length};
    return record;
  }
  std::optional<std::uint16_t> peek_type() const { return stream_.u16(at_); }
  // The first two bytes of the next record's data.
  std::optional<std::uint16_t> peek_field() const { return stream_.u16(at_ + 4); }

 private:
  Bytes stream_;
  std::uint64_t at_ = 0;
};

}  // namespace

void read_xls(std::string_view document, TextSink& out, const ExtractLimits& limits, int) {
  prepare_legacy_office_reading();
  const CompoundFile file(document);
  if (!file) return;
  const std::uint64_t bound = stream_bound(document, limits);
  std::optional<std::string> stream = file.stream("Workbook", bound);
  if (!stream) stream = file.stream("Book", bound);
  if (!stream) return;
  BiffRecords records{Bytes(*stream)};

  // The first record says which BIFF version this is: 8 (Excel 97 and later)
  // or 5/7 (Excel 5 and 95); older ones are not compound files.
  const std::optional<BiffRecord> bof = records.next();
  if (!bof || bof->type != record::kBof) return;
  const auto version = bof->data.u16(0);
  if (!version || (*version != 0x0600 && *version != 0x0500)) return;
  const bool biff8 = *version == 0x0600;

  TextRun text(out);
  CodePage code_page;
  std::vector<std::string> shared;
  while (!text.full()) {
    std::optional<BiffRecord> r = records.next();
    if (!r) break;
    const Bytes& data = r->data;
    switch (r->type) {
      case record::kFilePass:
        return;  // encrypted: what follows is no text
      case record::kCodePage:
        if (const auto page = data.u16(0)) code_page.set(*page);
        break;
      case record::kBoundSheet: {
        const auto count = data.u8(6);
        if (!count) break;
        record_string(data, 7, *count, biff8, code_page, text);
        text.paragraph();
        break;
      }
      case record::kSst: {
        if (!biff8) break;
        ContinuedBytes in;
        in.add(data.slice(8, data.size()));
        while (records.peek_type() == record::kContinue) {
          const std::optional<BiffRecord> continued = records.next();
          if (!continued) break;  // runs past the stream
          in.add(continued->data.data());
        }
        const auto unique = data.u32(4);
        // Each string takes at least 3 bytes: the count bounds the reserve.
        if (unique) shared.reserve(std::min<std::uint64_t>(*unique, data.size() / 3 + 1));
        for (std::uint64_t i = 0; unique && i < *unique; ++i) {
          std::string value;
          if (!read_shared_string(in, value)) break;
          shared.push_back(std::move(value));
        }
        break;
      }
      case record::kLabelSst: {
        const auto index = data.u32(6);
        if (index && *index < shared.size()) {
          text.utf8(shared[*index]);
          text.paragraph();
        }
        break;
      }
      case record::kLabel:
      case record::kRString:
      case record::kString: {
        // A cell's text; STRING is the text a formula gave, after its FORMULA.
        const std::uint64_t at = r->type == record::kString ? 0 : 6;
        const auto count = data.u16(at);
        if (!count) break;
        record_string(data, at + 2, *count, biff8, code_page, text);
        text.paragraph();
        break;
      }
      case record::kNumber:
        if (const auto value = data.f64(6)) {
          text.utf8(number_text(*value));
          text.paragraph();
        }
        break;
      case record::kRk:
        if (const auto rk = data.u32(6)) {
          text.utf8(number_text(rk_value(*rk)));
          text.paragraph();
        }
        break;
      case record::kMulRk:
        // Row, first column, then (format, RK) pairs, then the last column.
        for (std::uint64_t at = 4; at + 6 + 2 <= data.size(); at += 6) {
          if (const auto rk = data.u32(at + 2)) {
            text.utf8(number_text(rk_value(*rk)));
            text.paragraph();
          }
        }
        break;
      case record::kFormula: {
        // A number result, unless its last two bytes are 0xFFFF: then its
        // first byte says what it is (0: a string, given by the STRING
        // record that follows; 1: a boolean; 2: an error; 3: empty) and its
        // third holds a boolean's or an error's value.
        const auto marker = data.u16(12);
        if (!marker) break;
        if (*marker != 0xFFFF) {
          if (const auto value = data.f64(6)) {
            text.utf8(number_text(*value));
            text.paragraph();
          }
          break;
        }
        const auto kind = data.u8(6);
        const auto value = data.u8(8);
        if (kind && value && (*kind == 1 || *kind == 2)) bool_or_error(*value, *kind == 2, text);
        break;
      }
      case record::kBoolErr: {
        const auto value = data.u8(6);
        const auto error = data.u8(7);
        if (value && error) bool_or_error(*value, *error != 0, text);
        break;
      }
      case record::kHeader:
      case record::kFooter: {
        // Empty when the sheet has none; BIFF5 counts its bytes in one byte.
        const auto count = biff8 ? data.u16(0) : std::optional<std::uint16_t>(data.u8(0));
        if (!count || *count == 0) break;
        Utf8Units code;
        record_string(data, biff8 ? 2 : 1, *count, biff8, code_page, code);
        header_text(code.text, text);
        text.paragraph();
        break;
      }
      case record::kNote: {
        if (biff8) {
          // The comment's author; its text is in the TXO record.
          const auto count = data.u16(8);
          if (!count || *count == 0) break;
          record_string(data, 10, *count, true, code_page, text);
          text.paragraph();
          break;
        }
        // Excel 5/95 holds the text here, its bytes in the code page; a long
        // one goes on in NOTE records whose row is 0xFFFF.
        const auto count = data.u16(4);
        if (!count) break;
        record_string(data, 6, *count, false, code_page, text);
        if (records.peek_type() != record::kNote || records.peek_field() != 0xFFFF) text.paragraph();
        break;
      }
      case record::kTxo: {
        // A comment's or a text box's text follows in CONTINUE records, each
        // part after a byte that says whether its characters are 16-bit;
        // then its formatting runs, which are no text.
        ContinuedBytes in;
        while (records.peek_type() == record::kContinue) {
          const std::optional<BiffRecord> continued = records.next();
          if (!continued) break;  // runs past the stream
          in.add(continued->data.data());
        }
        const auto count = data.u16(10);
        if (!biff8 || !count || *count == 0) break;
        const auto flags = in.u8();
        std::string value;
        if (flags) in.characters(*count, (*flags & 1) != 0, value);
        text.utf8(value);
        text.paragraph();
        break;
      }
      default:
        break;
    }
  }
}

// --- PowerPoint --------------------------------------------------------------------------

namespace {

constexpr std::uint16_t kTextCharsAtom = 0x0FA0;
constexpr std::uint16_t kTextBytesAtom = 0x0FA8;
constexpr std::uint16_t kCString = 0x0FBA;
constexpr std::uint16_t kSlide = 0x03EE;
constexpr std::uint16_t kMainMaster = 0x03F8;
constexpr std::uint16_t kHeadersFooters = 0x0FD9;
constexpr std::uint16_t kComment = 0x2EE0;

// CString atoms hold text that a user wrote or sees only in some places:
// the date, header and footer texts of slides and notes (instances 0-2), a
// comment's author and text (0, 1), a master's and a slide's name (2, 3).
// Elsewhere they are names of tags, fonts and the like.
bool user_cstring(std::uint16_t parent, std::uint16_t instance) {
  switch (parent) {
    case kHeadersFooters:
      return instance <= 2;
    case kComment:
      return instance <= 1;
    case kSlide:
    case kMainMaster:
      return instance == 2 || instance == 3;
    default:
      return false;
  }
}
// Containers nested deeper than this are stepped over whole.
constexpr std::size_t kMaxContainerDepth = 64;

void presentation_character(char16_t c, TextRun& text) {
  switch (c) {
    case 0x0D:  // paragraph
      text.paragraph();
      return;
    case 0x09:
    case 0x0B:  // line break
      text.space();
      return;
    default:
      if (c >= 0x20) text.unit(c);
  }
}

}  // namespace

void read_ppt(std::string_view document, TextSink& out, const ExtractLimits& limits, int) {
  prepare_legacy_office_reading();
  const CompoundFile file(document);
  if (!file) return;
  const std::uint64_t bound = stream_bound(document, limits);
  // An encrypted presentation's records hold no readable text.
  if (file.stream("EncryptedSummary", 0)) return;
  const std::optional<std::string> stream = file.stream("PowerPoint Document", bound);
  if (!stream) return;
  const Bytes records(*stream);
  TextRun text(out);
  // Every record starts with 8 bytes: version and instance, type, length. A
  // container's (version 0xF) data is its child records: stepping into
  // containers and over atoms visits every atom once. A record that runs past
  // its container (some writers keep other data under a container's version)
  // ends that container's reading, not the document's.
  struct Open {
    std::uint64_t end;
    std::uint16_t type;
  };
  std::vector<Open> open;  // containers, innermost last
  std::uint64_t at = 0;
  while (!text.full()) {
    while (!open.empty() && at >= open.back().end) open.pop_back();
    const std::uint64_t end = open.empty() ? records.size() : open.back().end;
    const auto version = records.u16(at);
    const auto type = records.u16(at + 2);
    const auto length = records.u32(at + 4);
    if (!version || !type || !length) break;
    if (at + 8 > end || *length > end - at - 8) {
      if (open.empty()) break;
      at = end;
      continue;
    }
    if ((*version & 0x000F) == 0x000F && open.size() < kMaxContainerDepth) {
      open.push_back({at + 8 + *length, *type});
      at += 8;
      continue;
    }
    const std::string_view atom = records.slice(at + 8, *length);
    const std::uint16_t parent = open.empty() ? 0 : open.back().type;
    if (*type == kTextCharsAtom || (*type == kCString && user_cstring(parent, *version >> 4))) {
      for (std::size_t k = 0; k + 1 < atom.size(); k += 2) {
        presentation_character(static_cast<char16_t>(static_cast<unsigned char>(atom[k]) |
                                                     static_cast<unsigned char>(atom[k + 1]) << 8),
                               text);
      }
      text.paragraph();
    } else if (*type == kTextBytesAtom) {
      // The low bytes of UTF-16 code units: Latin-1.
      for (char c : atom) presentation_character(static_cast<unsigned char>(c), text);
      text.paragraph();
    }
    at += 8 + std::uint64_t{*length};
  }
}

}  // namespace norrith
