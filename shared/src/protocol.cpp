// Payload decoding and encoding for the line protocol.
#include "protocol.h"

#include "text.h"

#include <cstdint>

namespace norrith {

namespace {

std::string_view strip_quotation_marks(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

void add_dictionary_item(std::string_view item, RequestParams& params) {
  item = trim_white_space(item);
  std::size_t equals = item.find('=');
  if (equals == std::string_view::npos) return;
  std::string_view name = trim_white_space(item.substr(0, equals));
  std::string_view value = strip_quotation_marks(trim_white_space(item.substr(equals + 1)));
  params.insert_or_assign(std::string(name), std::string(value));
}

void decode_dictionary(std::string_view text, RequestParams& params) {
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
      add_dictionary_item(text.substr(item_start, i - item_start), params);
      item_start = i + 1;
    }
  }
  add_dictionary_item(text.substr(item_start), params);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return is_valid_utf8(bytes) ? bytes : to_valid_utf8(bytes);
}

void decode_query(std::string_view text, RequestParams& params) {
  while (true) {
    std::size_t ampersand = text.find('&');
    std::string_view piece = text.substr(0, ampersand);
    std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      std::string_view name = trim_white_space(piece.substr(0, equals));
      params.insert_or_assign(std::string(name),
                              percent_decode(trim_white_space(piece.substr(equals + 1))));
    }
    if (ampersand == std::string_view::npos) return;
    text.remove_prefix(ampersand + 1);
  }
}

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

RequestParams decode_request_payload(std::string_view payload) {
  std::string_view text = strip_quotation_marks(trim_white_space(payload));
  RequestParams params;
  if (!text.empty() && text.front() == '{') {
    decode_dictionary(text, params);
  } else {
    decode_query(text, params);
  }
  return params;
}

std::string encode_response_payload(std::string_view json_text) {
  constexpr std::string_view head = "{data=\"";
  constexpr std::string_view tail = "\";}";
  std::string out;
  out.reserve(head.size() + json_text.size() + json_text.size() / 8 + tail.size());
  out += head;
  // One pass gives the same result as doubling backslashes first and then
  // escaping quotation marks: the backslash added before a quotation mark
  // is never doubled.
  for (char c : json_text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += tail;
  return out;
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
  RequestParams params = decode_request_payload(payload);
  auto account = params.find("account");
  return account != params.end() && !account->second.empty();
}

}  // namespace norrith
