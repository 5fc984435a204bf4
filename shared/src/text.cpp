// Unicode text helpers on ICU.
#include "text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

namespace norrith {

namespace {

bool all_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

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

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  if (text.size() > INT32_MAX) return false;
  int32_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  // Walk in chunks so texts over 2 GiB still work with ICU's 32-bit indexes.
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    int32_t length = static_cast<int32_t>(std::min<std::size_t>(bytes.size() - offset, 1 << 30));
    const uint8_t* chunk = s + offset;
    int32_t i = 0;
    while (i < length) {
      int32_t start = i;
      UChar32 c;
      U8_NEXT(chunk, i, length, c);
      if (c < 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(reinterpret_cast<const char*>(chunk + start), static_cast<std::size_t>(i - start));
      }
    }
    offset += static_cast<std::size_t>(length);
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_lower(std::string_view text) {
  if (all_ascii(text)) return ascii_lower(text);
  return map_case(text, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) {
  if (all_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return map_case(text, ucasemap_utf8ToUpper);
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
