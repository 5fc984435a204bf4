// Payload decoding and encoding for the line protocol.
#include "protocol.h"

#include "text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace norrith {

namespace {

std::string_view strip_quotation_marks(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// Calls `add(name, value)` for an item "name=value" of the dictionary form.
template <typename Add>
void visit_dictionary_item(std::string_view item, const Add& add) {
  item = trim_white_space(item);
  std::size_t equals = item.find('=');
  if (equals == std::string_view::npos) return;
  std::string_view name = trim_white_space(item.substr(0, equals));
  add(name, strip_quotation_marks(trim_white_space(item.substr(equals + 1))));
}

// Items of "{name=value;...}", in order; the values need no decoding.
template <typename Add>
void visit_dictionary(std::string_view text, const Add& add) {
  if (text.back() == '}') text = text.substr(1, text.size() - 2);
  bool quoted = false;
  // Unbalanced ")" may take the depth below zero; only depth 0 splits items.
  int64_t depth = 0;
  std::size_t item_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ';' && depth == 0) {
      visit_dictionary_item(text.substr(item_start, i - item_start), add);
      item_start = i + 1;
    }
  }
  visit_dictionary_item(text.substr(item_start), add);
}

// Items of "name=value&...", in order, with the values still encoded. Every
// separator is found in the text before the value it ends is decoded, and a
// value is decoded within its own bytes, so decoding as they come is safe.
template <typename Add>
void visit_query(std::string_view text, const Add& add) {
  while (true) {
    std::size_t ampersand = text.find('&');
    std::string_view piece = text.substr(0, ampersand);
    std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      add(trim_white_space(piece.substr(0, equals)), trim_white_space(piece.substr(equals + 1)));
    }
    if (ampersand == std::string_view::npos) return;
    text.remove_prefix(ampersand + 1);
  }
}

// Calls `add(name, value, encoded)` for every item of either form, in order.
template <typename Add>
void visit_payload(std::string_view payload, const Add& add) {
  std::string_view text = strip_quotation_marks(trim_white_space(payload));
  if (!text.empty() && text.front() == '{') {
    visit_dictionary(text, [&](std::string_view name, std::string_view value) { add(name, value, false); });
  } else {
    visit_query(text, [&](std::string_view name, std::string_view value) { add(name, value, true); });
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes the `size` bytes at `text` over themselves ("+" is a
// space, an escape three bytes become one, so the writer never passes the
// reader); the decoded length. The bytes between escapes are found with
// memchr and moved a run at a time: a value without any stays untouched.
std::size_t percent_decode_in_place(char* text, std::size_t size) {
  auto next_of = [&](char c, std::size_t from) {
    const void* found = from < size ? std::memchr(text + from, c, size - from) : nullptr;
    return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - text) : size;
  };
  std::size_t next_percent = next_of('%', 0);
  std::size_t next_plus = next_of('+', 0);
  std::size_t in = 0;
  std::size_t out = 0;
  for (;;) {
    const std::size_t at = std::min(next_percent, next_plus);
    if (out != in) std::memmove(text + out, text + in, at - in);
    out += at - in;
    in = at;
    if (at == size) return out;
    if (at == next_plus) {
      text[out++] = ' ';
      next_plus = next_of('+', ++in);
      continue;
    }
    if (in + 2 < size && hex_value(text[in + 1]) >= 0 && hex_value(text[in + 2]) >= 0) {
      text[out++] = static_cast<char>(hex_value(text[in + 1]) << 4 | hex_value(text[in + 2]));
      in += 3;
    } else {
      text[out++] = '%';
      ++in;
    }
    next_percent = next_of('%', in);
  }
}

void append_payload_escaped(std::string_view json_text, std::string& out) {
  // One pass gives the same result as doubling backslashes first and then
  // escaping quotation marks: the backslash added before a quotation mark
  // is never doubled.
  std::size_t start = 0;
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    char c = json_text[i];
    if (c != '\\' && c != '"') continue;
    out.append(json_text.substr(start, i - start));
    out += '\\';
    out += c;
    start = i + 1;
  }
  out.append(json_text.substr(start));
}

constexpr std::string_view kResponseHead = "{data=\"";
constexpr std::string_view kResponseTail = "\";}";

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

PayloadParams decode_payload_in_place(std::string& payload) {
  PayloadParams result;
  char* const base = payload.data();
  visit_payload(payload, [&](std::string_view name, std::string_view value, bool encoded) {
    if (encoded) {
      char* text = base + (value.data() - payload.data());
      value = std::string_view(text, percent_decode_in_place(text, value.size()));
      if (!is_valid_utf8(value)) value = result.repaired_.emplace_back(to_valid_utf8(value));
    }
    result.params_.push_back({name, value});
  });
  return result;
}

std::string_view PayloadParams::get(std::string_view name) const {
  for (auto it = params_.rbegin(); it != params_.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  return {};
}

RequestParams decode_request_payload(std::string_view payload) {
  std::string text(payload);
  RequestParams params;
  visit_payload(text, [&](std::string_view name, std::string_view, bool) { params[std::string(name)]; });
  PayloadParams decoded = decode_payload_in_place(text);
  for (auto& [name, value] : params) value = decoded.get(name);
  return params;
}

std::string encode_response_payload(std::string_view json_text) {
  std::string out;
  out.reserve(kResponseHead.size() + json_text.size() + json_text.size() / 8 + kResponseTail.size());
  out += kResponseHead;
  append_payload_escaped(json_text, out);
  out += kResponseTail;
  return out;
}

ResponsePayloadWriter::ResponsePayloadWriter(TextOutput out) : out_(std::move(out)) {
  pending_.reserve(kPieceSize + kPieceSize / 4);
  pending_ += kResponseHead;
}

void ResponsePayloadWriter::append_json(std::string_view json_text) {
  append_payload_escaped(json_text, pending_);
  if (pending_.size() < kPieceSize) return;
  out_(pending_);
  pending_.clear();
}

void ResponsePayloadWriter::finish() {
  pending_ += kResponseTail;
  out_(pending_);
  pending_.clear();
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    if (is_unreserved(c)) {
      out += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0x0F];
    }
  }
  return out;
}

std::string quote_dictionary_value(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c != '"') out += c;
  }
  out += '"';
  return out;
}

bool payload_names_account(std::string_view payload) {
  // A value is empty after decoding exactly when it is empty before: every
  // byte or escape gives at least one byte.
  bool names = false;
  visit_payload(payload, [&](std::string_view name, std::string_view value, bool) {
    if (name == "account") names = !value.empty();
  });
  return names;
}

}  // namespace norrith
