// Modified UTF-7 decoding of stored names, with a strict base64 decoder.
#include "utf7.h"
#include "text.h"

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

// Appends the strict base64 decoding of `text` to `out`; false on any fault,
// with `out` then holding a partial result.
bool append_base64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  out.reserve(out.size() + text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last_group = group + 4 == text.size();
    std::size_t padding = 0;
    if (last_group && text[group + 3] == '=') padding = text[group + 2] == '=' ? 2 : 1;
    uint32_t bits = 0;
    for (std::size_t i = 0; i < 4 - padding; ++i) {
      int value = base64_value(text[group + i]);
      if (value == kNotBase64) return false;
      bits = bits << 6 | static_cast<uint32_t>(value);
    }
    if (padding == 2) {
      if ((bits & 0x0F) != 0) return false;
      out += static_cast<char>(bits >> 4);
    } else if (padding == 1) {
      if ((bits & 0x03) != 0) return false;
      out += static_cast<char>(bits >> 10);
      out += static_cast<char>(bits >> 2 & 0xFF);
    } else {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8 & 0xFF);
      out += static_cast<char>(bits & 0xFF);
    }
  }
  return true;
}

// Appends UTF-16 big-endian code units as UTF-8; a lone byte at the end is
// dropped. False on an unpaired surrogate, and on "/" or U+0000: no encoder
// writes those in base64, and letting them through would make one stored
// name read as a path of several components.
bool append_utf16be(std::string_view bytes, std::string& out) {
  const std::size_t units = bytes.size() / 2;
  auto unit_at = [&](std::size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i]) << 8 |
                                 static_cast<unsigned char>(bytes[2 * i + 1]));
  };
  for (std::size_t i = 0; i < units; ++i) {
    uint32_t unit = unit_at(i);
    if (unit == '/' || unit == 0) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == units) return false;
      uint32_t low = unit_at(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    append_utf8(out, unit);
  }
  return true;
}

// Scratch space for decoding runs, kept so that decoding does not allocate
// for each run.
struct RunBuffers {
  std::string base64;
  std::string bytes;
};

// Appends the display text of one run (the text between "&" and "-");
// false, with `out` unchanged, when it does not decode.
bool append_decoded_run(std::string_view run, RunBuffers& buffers, std::string& out) {
  buffers.base64.assign(run);
  for (char& c : buffers.base64) {
    if (c == ',') c = '/';
  }
  buffers.base64.append((4 - buffers.base64.size() % 4) % 4, '=');
  buffers.bytes.clear();
  if (!append_base64(buffers.base64, buffers.bytes)) return false;
  const std::size_t kept = out.size();
  if (append_utf16be(buffers.bytes, out)) return true;
  out.resize(kept);
  return false;
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  std::string out;
  if (!append_base64(text, out)) return std::nullopt;
  return out;
}

std::string decode_mailbox_name(std::string_view name) {
  std::string out;
  append_decoded_mailbox_name(name, out);
  return out;
}

void append_decoded_mailbox_name(std::string_view name, std::string& out) {
  std::size_t amp = name.find('&');
  if (amp == std::string_view::npos) {
    out.append(name);
    return;
  }
  // Scratch space shared by the runs of all names of one thread.
  thread_local RunBuffers buffers;
  const std::size_t start = out.size();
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
      if (!append_decoded_run(name.substr(amp + 1, dash - amp - 1), buffers, out)) {
        out.append(name.substr(amp, dash - amp + 1));
      }
      pos = dash + 1;
    }
    amp = name.find('&', pos);
  }
  out.append(name.substr(pos));
  // A name that decodes to nothing, "." or ".." would read as this folder or
  // its parent, and a path built from it would climb out of the storage.
  std::string_view decoded = std::string_view(out).substr(start);
  if (decoded.empty() || decoded == "." || decoded == "..") {
    out.resize(start);
    out.append(name);
  }
}

}  // namespace norrith
