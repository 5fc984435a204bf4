// RTF: a scanner of groups, control words and text. Destinations that hold
// no document text (font, colour and style tables, document information,
// pictures, embedded objects' data, field instructions and every "\*"
// destination) are skipped; "\uN" gives a character and skips its "\ucN"
// fallback characters; "\'hh" and raw bytes above 127 are read in the
// document's ANSI code page ("\ansicpgN", cp1252 by default) through ICU.
#include "index/readers/reader.h"
#include "text.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

namespace norrith {

namespace {

using namespace std::string_view_literals;

// Matched case-sensitively wherever the word stands in a group. The skip it sets lasts until that
// group closes, and groups opened inside inherit it because '{' saves the state without resetting
// it.
constexpr std::array kSkippedDestinations = {
    "fonttbl"sv,   "colortbl"sv,  "stylesheet"sv, "info"sv,       "pict"sv,         "objdata"sv,
    "listtable"sv, "listoverridetable"sv, "revtbl"sv, "rsidtbl"sv, "generator"sv,   "xmlnstbl"sv,
    "themedata"sv, "colorschememapping"sv, "datastore"sv, "latentstyles"sv, "pgdptbl"sv, "filetbl"sv,
    "fldinst"sv,   "pntext"sv,    "pntxta"sv,     "pntxtb"sv,     "sp"sv,           "nonshppict"sv,
    "listtext"sv,  "userprops"sv, "mmathPr"sv};
// Cells and rows count as paragraph ends too, so that the text of neighbouring table cells does
// not run together. The sink collapses repeated boundaries, so "\cell\row" gives one.
constexpr std::array kParagraphWords = {"par"sv, "line"sv, "sect"sv, "page"sv, "row"sv, "cell"sv, "nestcell"sv,
                                        "nestrow"sv};

// Groups nested deeper than this are read as if they were one level: a
// hostile document cannot make the state stack grow without bound.
constexpr std::size_t kMaxDepth = 1024;
// The longest control word and parameter the format allows.
constexpr std::size_t kMaxWord = 32;
// Ten digits reach at most 9999999999, which fits the long long that control() accumulates.
constexpr std::size_t kMaxDigits = 10;

// What '{' saves and '}' restores. The code page is not part of it: a change made inside a group
// outlives that group.
struct GroupState {
  bool skip = false;
  int unicode_skip = 1;  // \ucN: fallback characters after each \uN
};

struct ConverterClose {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// One forward pass over the document. Code page bytes gather in `bytes_`, are decoded into the
// UTF-8 of `text_`, and go from there to the sink. `in_` is only a view, so the document must
// outlive the scanner.
class RtfScanner {
 public:
  RtfScanner(std::string_view document, TextSink& out) : in_(document), out_(out) {}

  // Stops early once the sink is full. What is still held after the loop is flushed, so a document
  // cut off before its closing braces keeps its text.
  void run() {
    while (at_ < in_.size() && !out_.full()) {
      const char c = in_[at_++];
      switch (c) {
        case '{':
          flush_bytes();
          fallback_left_ = 0;
          if (stack_.size() < kMaxDepth) {
            stack_.push_back(state_);
          } else {
            // Counted but not saved: such a group shares the state of the one around it. The
            // innermost groups close first, so '}' uses up this count before it pops the stack.
            ++overflow_;
          }
          break;
        case '}':
          flush_bytes();
          if (overflow_ > 0) {
            --overflow_;
          } else if (!stack_.empty()) {
            state_ = stack_.back();
            stack_.pop_back();
          }
          unicode_pending_ = 0;
          fallback_left_ = 0;
          break;
        case '\\':
          control();
          break;
        case '\r':
        // Line breaks in the source are layout, not text, and do not use up a fallback character.
        case '\n':
          break;
        default:
          if (fallback_left_ > 0) {
            --fallback_left_;
          } else if (!state_.skip) {
            if (static_cast<unsigned char>(c) >= 0x80) {
              bytes_ += c;
            } else {
              flush_bytes();
              text_ += c == '\t' ? ' ' : c;
            }
          }
          break;
      }
      // The sink's full() sees only what has been handed over, so long paragraphs are passed on in
      // pieces. The sink joins them without a gap.
      if (text_.size() >= 4096) flush_text();
    }
    flush_bytes();
    flush_text();
  }

 private:
  void control() {
    if (at_ >= in_.size()) return;
    const char c = in_[at_];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      const std::size_t start = at_;
      while (at_ < in_.size() && at_ - start < kMaxWord &&
             ((in_[at_] >= 'a' && in_[at_] <= 'z') || (in_[at_] >= 'A' && in_[at_] <= 'Z'))) {
        ++at_;
      }
      const std::string_view word = in_.substr(start, at_ - start);
      bool negative = false;
      bool has_value = false;
      long long value = 0;
      if (at_ < in_.size() && in_[at_] == '-') {
        negative = true;
        ++at_;
      }
      const std::size_t digits = at_;
      while (at_ < in_.size() && at_ - digits < kMaxDigits && in_[at_] >= '0' && in_[at_] <= '9') {
        value = value * 10 + (in_[at_] - '0');
        has_value = true;
        ++at_;
      }
      if (negative) value = -value;
      if (at_ < in_.size() && in_[at_] == ' ') ++at_;  // the delimiting space belongs to the word
      word_(word, has_value, value);
      return;
    }
    ++at_;
    switch (c) {
      case '\'': {
        if (at_ + 2 > in_.size()) return;
        const int high = hex(in_[at_]), low = hex(in_[at_ + 1]);
        at_ += 2;
        if (high < 0 || low < 0) return;
        // A whole \'hh escape counts as one fallback character, not four.
        if (fallback_left_ > 0) {
          --fallback_left_;
        } else if (!state_.skip) {
          // "\'e9" gives 14 * 16 + 9 = 233. It is held as a raw byte, since in a double-byte code
          // page it may be half of a character.
          bytes_ += static_cast<char>(high * 16 + low);
        }
        return;
      }
      case '*':
        state_.skip = true;  // an optional destination this reader does not know
        return;
      case '\\':
      case '{':
      case '}':
        literal(c);
        return;
      case '~':
        literal(' ');
        return;
      case '_':
        literal('-');
        return;
      case '\r':
      case '\n':
        paragraph();
        return;
      default:
        return;  // \- (optional hyphen), \: and the like give nothing
    }
  }

  void word_(std::string_view word, bool has_value, long long value) {
    if (std::find(kSkippedDestinations.begin(), kSkippedDestinations.end(), word) != kSkippedDestinations.end()) {
      state_.skip = true;
      return;
    }
    // Must come before the skip test below: the data of a skipped picture may contain braces or
    // backslashes, which would upset the group count if they were scanned.
    if (word == "bin") {
      // Raw binary data of this length follows.
      flush_bytes();
      const std::size_t length = has_value && value > 0 ? static_cast<std::size_t>(value) : 0;
      at_ = std::min(in_.size(), at_ + length);
      return;
    }
    if (word == "uc") {
      state_.unicode_skip = static_cast<int>(std::clamp<long long>(has_value ? value : 1, 0, 16));
      return;
    }
    if (word == "ansicpg" && has_value) {
      code_page_ = value;
      // The cached converter belongs to the previous code page; the next flush opens the new one.
      converter_.reset();
      return;
    }
    if (state_.skip) return;
    if (word == "u" && has_value) {
      flush_bytes();
      // The parameter is a signed 16-bit number, so units above 32767 are written as negatives:
      // -3913 + 65536 = 61623, or U+F0B7.
      unicode(static_cast<char32_t>(value < 0 ? value + 65536 : value) & 0xFFFF);
      fallback_left_ = state_.unicode_skip;
      return;
    }
    fallback_left_ = 0;
    if (std::find(kParagraphWords.begin(), kParagraphWords.end(), word) != kParagraphWords.end()) {
      paragraph();
    } else if (word == "tab") {
      literal(' ');
    } else if (word == "emdash") {
      unicode(0x2014);
    } else if (word == "endash") {
      unicode(0x2013);
    } else if (word == "lquote") {
      unicode(0x2018);
    } else if (word == "rquote") {
      unicode(0x2019);
    } else if (word == "ldblquote") {
      unicode(0x201C);
    } else if (word == "rdblquote") {
      unicode(0x201D);
    }
  }

  // Takes one UTF-16 unit. A high surrogate waits for its partner: D83D then DE00 gives 0x10000 +
  // (0x3D << 10) + 0x200 = U+1F600. A low one without a partner gives nothing.
  void unicode(char32_t unit) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      unicode_pending_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (unicode_pending_ != 0) append_utf8(text_, 0x10000 + ((unicode_pending_ - 0xD800) << 10) + (unit - 0xDC00));
      unicode_pending_ = 0;
      return;
    }
    unicode_pending_ = 0;
    append_utf8(text_, unit);
  }

  // A character written as an escape. It can serve as fallback like a plain one, and pending bytes
  // are decoded first to keep the order.
  void literal(char c) {
    if (fallback_left_ > 0) {
      --fallback_left_;
      return;
    }
    if (state_.skip) return;
    flush_bytes();
    text_ += c;
  }

  // The text must reach the sink before the boundary is marked, or the break would fall ahead of
  // the paragraph it ends.
  void paragraph() {
    if (state_.skip) return;
    flush_bytes();
    flush_text();
    out_.paragraph();
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Opened on first use and kept until the code page changes. For 1251 the names tried are
  // "windows-1251", "cp1251" and "ibm-1251"; if none opens, cp1252 stands in. Null when that fails
  // as well, and flush_bytes() then drops the bytes.
  UConverter* converter() {
    if (converter_) return converter_.get();
    UErrorCode status = U_ZERO_ERROR;
    if (code_page_ == 65001) {
      converter_.reset(ucnv_open("UTF-8", &status));
    } else if (code_page_ > 0 && code_page_ < 100000) {
      const std::string number = std::to_string(code_page_);
      for (const std::string& name : {"windows-" + number, "cp" + number, "ibm-" + number}) {
        // ICU calls do nothing when handed a failed status, so each attempt needs a fresh one.
        status = U_ZERO_ERROR;
        converter_.reset(ucnv_open(name.c_str(), &status));
        if (U_SUCCESS(status)) break;
        converter_.reset();
      }
    }
    if (!converter_) {
      status = U_ZERO_ERROR;
      converter_.reset(ucnv_open("windows-1252", &status));
      if (U_FAILURE(status)) converter_.reset();
    }
    return converter_.get();
  }

  // Bytes in the code page, converted together so that double-byte code
  // pages keep their pairs.
  void flush_bytes() {
    if (bytes_.empty()) return;
    if (UConverter* to_unicode = converter()) {
      UErrorCode status = U_ZERO_ERROR;
      // Half a character left from the previous batch must not combine with this one.
      ucnv_reset(to_unicode);
      icu::UnicodeString decoded(bytes_.data(), static_cast<int32_t>(bytes_.size()), to_unicode, status);
      if (U_SUCCESS(status)) decoded.toUTF8String(text_);
    }
    bytes_.clear();
  }

  void flush_text() {
    out_.text(text_);
    text_.clear();
  }

  std::string_view in_;
  TextSink& out_;
  std::size_t at_ = 0;
  GroupState state_;
  std::vector<GroupState> stack_;
  std::size_t overflow_ = 0;
  int fallback_left_ = 0;
  // A high surrogate waiting for its low half; 0 when there is none.
  char32_t unicode_pending_ = 0;
  long long code_page_ = 1252;
  std::unique_ptr<UConverter, ConverterClose> converter_;
  std::string bytes_;
  std::string text_;
};

}  // namespace

void read_rtf(std::string_view document, TextSink& out, const ExtractLimits&, int) {
  // Without the signature at the very first byte the sink is left untouched.
  if (!document.starts_with("{\\rtf")) return;
  RtfScanner(document, out).run();
}

}  // namespace norrith
