// Unicode text helpers on ICU.
#include "text.h"

#include "utf8_check.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace norrith {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// A case map is cheap but not free to open; one per thread keeps it lock-free.
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t,
                                 UErrorCode*);

std::string map_case(std::string_view text, CaseFunction function) {
  std::string input = to_valid_utf8(text);
  std::string output(input.size() + input.size() / 2 + 16, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = function(root_case_map(), output.data(), static_cast<int32_t>(output.size()),
                              input.data(), static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      output.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return input;
    output.resize(static_cast<std::size_t>(length));
    return output;
  }
}

}  // namespace

bool Utf8Checker::feed(std::string_view piece) {
  const auto* s = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t size = piece.size();
  std::size_t i = 0;
  while (ok_ && i < size) {
    if (pending_ > 0) {
      if (s[i] < low_ || s[i] > high_) return ok_ = false;
      ++i;
      --pending_;
      low_ = 0x80;
      high_ = 0xBF;
      continue;
    }
    // Text is mostly ASCII: eight bytes at a time while no high bit is set.
    while (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080u) != 0) break;
      i += 8;
    }
    if (i == size) break;
    const unsigned char lead = s[i++];
    if (lead < 0x80) continue;
    // The well-formed sequences: the lead byte fixes the number of
    // continuation bytes and the range of the first one, which rules out
    // overlong forms, surrogates and values past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      pending_ = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      pending_ = 2;
      if (lead == 0xE0) low_ = 0xA0;
      if (lead == 0xED) high_ = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      pending_ = 3;
      if (lead == 0xF0) low_ = 0x90;
      if (lead == 0xF4) high_ = 0x8F;
    } else {
      ok_ = false;
    }
  }
  return ok_;
}

bool is_valid_utf8(std::string_view text) {
  Utf8Checker checker;
  checker.feed(text);
  return checker.complete();
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  // ICU reads at most four bytes for one character: each step gets a window
  // of that size, so no 32-bit index ever sees the whole text.
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (s[offset] < 0x80) {
      out.push_back(static_cast<char>(s[offset++]));
      continue;
    }
    const int32_t window = static_cast<int32_t>(std::min<std::size_t>(bytes.size() - offset, 4));
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s + offset, i, window, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(offset, static_cast<std::size_t>(i)));
    }
    offset += static_cast<std::size_t>(i);
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // Each character is read through a window of at most four bytes, so
  // texts past 2 GiB are trimmed too.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const int32_t window = static_cast<int32_t>(std::min<std::size_t>(text.size() - begin, 4));
    int32_t next = 0;
    UChar32 c;
    U8_NEXT(s + begin, next, window, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin += static_cast<std::size_t>(next);
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t base = end - std::min<std::size_t>(end - begin, 4);
    int32_t previous = static_cast<int32_t>(end - base);
    UChar32 c;
    U8_PREV(s + base, 0, previous, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = base + static_cast<std::size_t>(previous);
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return map_case(text, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return map_case(text, ucasemap_utf8ToUpper);
}

void append_utf8(std::string& out, char32_t c) {
  if (c == 0 || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < max_chars) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t width = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i += width;
    ++chars;
  }
  return std::min(i, text.size());
}

std::string_view utf8_whole_prefix(std::string_view text) {
  std::size_t end = text.size();
  std::size_t back = 0;
  // Step back over continuation bytes to the last lead byte, then check it is complete.
  while (back < 4 && back < end && (static_cast<unsigned char>(text[end - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (back < end) {
    unsigned char lead = static_cast<unsigned char>(text[end - 1 - back]);
    std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (width > back + 1) return text.substr(0, end - 1 - back);
  }
  return text;
}

}  // namespace norrith
