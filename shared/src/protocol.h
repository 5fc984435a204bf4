// Request and response payloads of the helper's line protocol: decoding a
// payload into parameters, wrapping a JSON response, and building values
// that survive the round trip through either payload form.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace norrith {

// Parameter name to value; names are case-sensitive.
using RequestParams = std::unordered_map<std::string, std::string>;

// Decodes a dictionary-form ("{name=value;...}") or query-form
// ("name=value&...") payload. A later occurrence of a name wins.
RequestParams decode_request_payload(std::string_view payload);

// `{data="<json>";}` with backslashes and quotation marks escaped.
std::string encode_response_payload(std::string_view json_text);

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
