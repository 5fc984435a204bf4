// Line protocol: stdin reader thread, line channel, main loop.
#include "line_protocol.h"

#include "channel.h"
#include "log.h"
#include "platform.h"
#include "protocol.h"
#include "text.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace norrith {

namespace {

constexpr auto kKeepAliveInterval = std::chrono::seconds(5);

// Reads standard input line by line and queues each trimmed line; the empty
// text marks the end of input (end of file, a read error or invalid UTF-8).
void read_standard_input(Sender<std::string> lines) {
  std::string pending;
  std::size_t line_start = 0;  // lines before it were already queued
  std::size_t scanned = 0;     // no "\n" between line_start and here
  char buffer[64 * 1024];
  for (;;) {
    std::size_t newline = pending.find('\n', scanned);
    if (newline == std::string::npos) {
      pending.erase(0, line_start);
      line_start = 0;
      scanned = pending.size();
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // End of input: a last line without "\n" is still a line.
      if (n == 0 && !pending.empty()) {
        newline = pending.size();
        pending.push_back('\n');
      } else {
        lines.send("");
        return;
      }
    }
    std::string_view line(pending.data() + line_start, newline - line_start);
    if (!is_valid_utf8(line)) {
      lines.send("");
      return;
    }
    lines.send(std::string(trim_white_space(line)));
    line_start = newline + 1;
    scanned = line_start;
  }
}

// Writes and flushes; false when either fails.
bool write_line(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return false;
  if (std::fputs("\r\n", stdout) < 0) return false;
  return std::fflush(stdout) == 0;
}

}  // namespace

std::optional<RequestLine> split_request_line(std::string_view line) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  RequestLine request;
  request.token = std::string(line.substr(0, first));
  std::string_view after = line.substr(first + 1);
  std::size_t second = after.find(' ');
  request.command = to_upper(after.substr(0, second));
  if (second != std::string_view::npos) request.rest = std::string(after.substr(second + 1));
  return request;
}

std::optional<std::string> user_request_payload(std::string_view rest) {
  std::size_t marker = rest.find(" REQ");
  if (marker == std::string_view::npos) return std::nullopt;

  std::string_view account = trim_white_space(rest.substr(0, marker));
  while (!account.empty() && (account.front() == '\'' || account.front() == '"')) account.remove_prefix(1);
  while (!account.empty() && (account.back() == '\'' || account.back() == '"')) account.remove_suffix(1);

  std::string_view payload = trim_white_space(rest.substr(marker + 4));
  // The payload already names its account when it decodes to a non-empty
  // `account` parameter; a filter that merely contains "account=" does not.
  if (payload_names_account(payload)) return std::string(payload);

  std::string_view bare = payload;
  while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);

  // The account is quoted or percent-encoded so that any name reaches the
  // dispatcher unchanged, whatever characters it holds.
  if (!bare.empty() && bare.front() == '{') {
    // A quoted dictionary value cannot hold a quotation mark, and dropping it
    // would name another account: such a request runs with no account, so it
    // is answered as one that names none.
    if (account.find('"') != std::string_view::npos) return std::string(bare);
    return "{account=" + quote_dictionary_value(account) + ";" + std::string(bare.substr(1));
  }
  return "account=" + percent_encode(account) + "&" + std::string(bare);
}

std::optional<std::string> answer_request_line(const Config& config, std::string_view line,
                                               const Dispatcher& dispatch, bool& quit) {
  quit = false;
  std::optional<RequestLine> request = split_request_line(line);
  if (!request) return std::nullopt;
  const std::string& token = request->token;
  if (request->command == "REQ") return token + " RESP " + dispatch(config, request->rest);
  if (request->command == "USER") {
    std::optional<std::string> payload = user_request_payload(request->rest);
    if (!payload) return token + " RESP {}";
    return token + " RESP " + dispatch(config, *payload);
  }
  if (request->command == "INTF") return token + " INTF 1";
  if (request->command == "QUIT") {
    quit = true;
    return token + " OK";
  }
  return token + " ERROR bad command";
}

void serve(const Config& config, const Dispatcher& dispatch) {
  auto [sender, receiver] = make_channel<std::string>();
  std::thread(read_standard_input, std::move(sender)).detach();

  for (;;) {
    std::string line;
    ReceiveStatus status = receiver.receive(kKeepAliveInterval, line);
    if (status == ReceiveStatus::Timeout) {
      if (!write_line("* keepalive")) exit_process_now();
      continue;
    }
    if (status == ReceiveStatus::Disconnected) exit_process_now();
    if (line.empty()) {
      log_write("stdin closed, exiting", LogLevel::Info);
      exit_process_now();
    }
    log_write("Received: " + line, LogLevel::Info);
    bool quit = false;
    std::optional<std::string> response = answer_request_line(config, line, dispatch, quit);
    if (!response) continue;
    write_line(*response);  // a failed response write is ignored
    if (quit) exit_process_now();
  }
}

}  // namespace norrith
