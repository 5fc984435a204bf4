// The line protocol with the mail server on standard input and output: a
// reader thread that turns input into lines, and the main loop that answers
// one request at a time and writes keep-alive lines while idle.
#pragma once

#include "config.h"
#include "protocol.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norrith {

// A request line cut at its first two single spaces: views into the line.
struct RequestLine {
  std::string_view token;  // echoed at the start of the response
  std::string command;     // upper-cased command word
  std::string_view rest;   // everything after the second space, unchanged
};

// Nothing for a line without any space (such a line gets no response).
std::optional<RequestLine> split_request_line(std::string_view line);

// The payload that a USER request hands to the dispatcher, with the account
// put into it; nothing when the rest holds no " REQ".
std::optional<std::string> user_request_payload(std::string_view rest);

// `user_request_payload` made within the text of `rest` itself, so that a
// long request is not copied; false (and `rest` unchanged) when it holds no
// " REQ".
bool make_user_request_payload(std::string& rest);

// Writes the response payload for a request payload to `out`. The payload is
// the dispatcher's to change (it may decode it in place).
using Dispatcher = std::function<void(const Config&, std::string& payload, const TextOutput& out)>;

// Writes the response line (without "\r\n") for one request line to `out`
// in pieces; false when the line gets no response. `quit` is set for QUIT.
// The line is consumed: the payload is cut out of it, not copied.
bool answer_request_line(const Config& config, std::string line, const Dispatcher& dispatch, const TextOutput& out,
                         bool& quit);

// The same response line gathered into one text, or nothing when the line
// gets no response.
std::optional<std::string> answer_request_line(const Config& config, std::string line, const Dispatcher& dispatch,
                                               bool& quit);

// The longest request line served, in bytes before its "\n" (setting
// `max_request_line`): a longer one is read through without being kept and
// refused. The default holds the largest sync request a server sends.
constexpr std::size_t kDefaultMaxRequestLine = std::size_t{128} << 20;
std::size_t max_request_line(const Config& config);

// The answer to a line longer than `max_request_line`, from the start of it
// that was kept: "<token> ERROR line too long", or nothing when no
// token ends in that start (like a line without a space).
std::optional<std::string> refusal_line(std::string_view start);

// What the dispatcher keeps between requests and lets go once none has
// come for a while: `after` says how long after the last request (nothing
// while nothing is kept), `let_go` lets it go. Both run between requests.
struct KeptBetweenRequests {
  std::function<std::optional<std::chrono::steady_clock::duration>()> after;
  std::function<void()> let_go;
};

// Starts the stdin reader and serves until the process ends. Never returns.
// However the process ends (QUIT, end of input, an output that cannot be
// written, the termination signal), `before_exit` runs first, between
// requests, never in the middle of one.
[[noreturn]] void serve(const Config& config, const Dispatcher& dispatch, const KeptBetweenRequests& kept,
                        const std::function<void()>& before_exit);

}  // namespace norrith
