// Modified UTF-7 decoding of stored names, with a strict base64 decoder.
#include "utf7.h"

#include <array>
#include <cstdint>

namespace norrith {

namespace {

constexpr int8_t kNotBase64 = -1;

constexpr std::array<int8_t, 256> make_base64_values() {
  std::array<int8_t, 256> values{};
  values.fill(kNotBase64);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return values;
}

constexpr std::array<int8_t, 256> kBase64Values = make_base64_values();

int base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

void append_utf8(uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// UTF-16 big-endian code units to UTF-8; a lone byte at the end is dropped.
// Nothing when a surrogate is unpaired.
std::optional<std::string> utf16be_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i]) << 8 |
                                 static_cast<unsigned char>(bytes[2 * i + 1]));
  };
  for (std::size_t i = 0; i < units; ++i) {
    uint32_t unit = unit_at(i);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == units) return std::nullopt;
      uint32_t low = unit_at(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    append_utf8(unit, out);
  }
  return out;
}

// The display text of one run (the text between "&" and "-"), or nothing
// when it does not decode. A run that would yield "/" or U+0000 is refused
// too: no encoder writes those in base64, and letting them through would
// make a single stored name read as a path of several components.
std::optional<std::string> decode_run(std::string_view run) {
  std::string base64(run);
  for (char& c : base64) {
    if (c == ',') c = '/';
  }
  base64.append((4 - base64.size() % 4) % 4, '=');
  std::optional<std::string> bytes = decode_base64_strict(base64);
  if (!bytes) return std::nullopt;
  std::optional<std::string> text = utf16be_to_utf8(*bytes);
  if (!text || text->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last_group = group + 4 == text.size();
    std::size_t padding = 0;
    if (last_group) {
      if (text[group + 3] == '=') padding = text[group + 2] == '=' ? 2 : 1;
    }
    uint32_t bits = 0;
    for (std::size_t i = 0; i < 4 - padding; ++i) {
      int value = base64_value(text[group + i]);
      if (value == kNotBase64) return std::nullopt;
      bits = bits << 6 | static_cast<uint32_t>(value);
    }
    if (padding == 2) {
      if ((bits & 0x0F) != 0) return std::nullopt;
      out += static_cast<char>(bits >> 4);
    } else if (padding == 1) {
      if ((bits & 0x03) != 0) return std::nullopt;
      out += static_cast<char>(bits >> 10);
      out += static_cast<char>(bits >> 2 & 0xFF);
    } else {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8 & 0xFF);
      out += static_cast<char>(bits & 0xFF);
    }
  }
  return out;
}

std::string decode_mailbox_name(std::string_view name) {
  std::size_t amp = name.find('&');
  if (amp == std::string_view::npos) return std::string(name);

  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (amp != std::string_view::npos) {
    out.append(name.substr(pos, amp - pos));
    if (amp + 1 < name.size() && name[amp + 1] == '-') {
      out += '&';
      pos = amp + 2;
    } else {
      std::size_t dash = name.find('-', amp + 1);
      if (dash == std::string_view::npos) {
        // Also covers "&" as the last character.
        pos = amp;
        break;
      }
      std::optional<std::string> decoded = decode_run(name.substr(amp + 1, dash - amp - 1));
      if (decoded) {
        out += *decoded;
      } else {
        out.append(name.substr(amp, dash - amp + 1));
      }
      pos = dash + 1;
    }
    amp = name.find('&', pos);
  }
  out.append(name.substr(pos));
  return out;
}

}  // namespace norrith
