// Unicode text helpers shared by every unit: UTF-8 validation, white-space
// trimming and full case mapping. All texts in the helper are UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norrith {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);

// True when every byte is ASCII.
bool is_ascii(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view text);

// Full Unicode case mapping (one character may become several), root locale.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Appends the UTF-8 form of a code point; NUL, surrogates and values past
// U+10FFFF are not characters of any text and are left out.
void append_utf8(std::string& out, char32_t code_point);

// Lower-cases ASCII letters only, leaving every other byte alone.
std::string ascii_lower(std::string_view text);

// Byte length of the first `max_chars` Unicode scalar values of valid UTF-8.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_chars);

// The longest prefix that ends on a character boundary (drops a cut sequence).
std::string_view utf8_whole_prefix(std::string_view text);

}  // namespace norrith
