// Request and response payloads of the helper's line protocol: decoding a
// payload into parameters, wrapping a JSON response, and building values
// that survive the round trip through either payload form.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norrith {

// Parameter name to value; names are case-sensitive.
using RequestParams = std::unordered_map<std::string, std::string>;

// Decodes a dictionary-form ("{name=value;...}") or query-form
// ("name=value&...") payload. A later occurrence of a name wins.
RequestParams decode_request_payload(std::string_view payload);

// The parameters of a payload decoded within the payload's own text, so that
// a request of any size is held once: views into that text, valid while it
// lives unchanged.
class PayloadParams {
 public:
  // The value of the last occurrence of `name`; "" when there is none.
  std::string_view get(std::string_view name) const;

 private:
  friend PayloadParams decode_payload_in_place(std::string& payload);
  struct Param {
    std::string_view name, value;
  };
  std::vector<Param> params_;     // in payload order, repeats included
  std::deque<std::string> repaired_;  // the rare values that needed U+FFFD
};

// The same parameters as `decode_request_payload`, decoded where they stand:
// a percent-encoded value is rewritten in place (it never grows), so
// `payload` is altered. A value whose decoded bytes are not UTF-8 is the one
// copied, repaired, out of the text.
PayloadParams decode_payload_in_place(std::string& payload);

// Receives text in pieces, in order.
using TextOutput = std::function<void(std::string_view piece)>;

// `{data="<json>";}` with backslashes and quotation marks escaped.
std::string encode_response_payload(std::string_view json_text);

// `encode_response_payload` of JSON text given in pieces: the result goes to
// `out` in pieces of about `kPieceSize`, so an answer of any size is never
// held whole. `finish` writes what remains and the closing `";}`.
class ResponsePayloadWriter {
 public:
  explicit ResponsePayloadWriter(TextOutput out);
  void append_json(std::string_view json_text);
  void finish();

 private:
  static constexpr std::size_t kPieceSize = 64 * 1024;  // a few pipe buffers; no need for more
  TextOutput out_;
  std::string pending_;
};

// Percent-encodes every byte except unreserved ASCII, for a query-form value.
std::string percent_encode(std::string_view text);

// Quotes a value for the dictionary form so that ";", "(", ")" and white
// space inside it survive decoding. The form has no escape character, so
// quotation marks inside the value are dropped: kept, one would end the
// quoting early and let the rest of the payload be read as part of it.
std::string quote_dictionary_value(std::string_view text);

// True when the decoded payload has a non-empty `account` parameter.
bool payload_names_account(std::string_view payload);

}  // namespace norrith
