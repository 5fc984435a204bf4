// The line protocol with the mail server on standard input and output: a
// reader thread that turns input into lines, and the main loop that answers
// one request at a time and writes keep-alive lines while idle.
#pragma once

#include "config.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norrith {

// A request line cut at its first two single spaces.
struct RequestLine {
  std::string token;    // echoed at the start of the response
  std::string command;  // upper-cased command word
  std::string rest;     // everything after the second space, unchanged
};

// Nothing for a line without any space (such a line gets no response).
std::optional<RequestLine> split_request_line(std::string_view line);

// The payload that a USER request hands to the dispatcher, with the account
// put into it; nothing when the rest holds no " REQ".
std::optional<std::string> user_request_payload(std::string_view rest);

using Dispatcher = std::function<std::string(const Config&, const std::string& payload)>;

// The response line (without "\r\n") for one request line, or nothing when
// the line gets no response. `quit` is set for QUIT.
std::optional<std::string> answer_request_line(const Config& config, std::string_view line,
                                               const Dispatcher& dispatch, bool& quit);

// Starts the stdin reader and serves until the process ends. Never returns.
[[noreturn]] void serve(const Config& config, const Dispatcher& dispatch);

}  // namespace norrith
