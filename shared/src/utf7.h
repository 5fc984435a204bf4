// Decoding of names stored on disk in modified UTF-7 (IMAP mailbox names).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norrith {

// The display form of a stored name. Runs that do not decode stay as stored,
// and so does a whole name that would decode to "", "." or "..".
std::string decode_mailbox_name(std::string_view name);

// The same, appended to `out`, for callers that decode many names into one
// buffer.
void append_decoded_mailbox_name(std::string_view name, std::string& out);

// Strict standard base64: canonical "=" padding, zero unused bits, no other
// characters. Nothing on any fault.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace norrith
