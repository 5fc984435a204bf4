// Line protocol: stdin reader thread, line channel, main loop.
#include "line_protocol.h"

#include "channel.h"
#include "log.h"
#include "log_excerpt.h"
#include "platform.h"
#include "protocol.h"
#include "text.h"
#include "utf8_check.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <unistd.h>

namespace norrith {

namespace {

constexpr auto kKeepAliveInterval = std::chrono::seconds(5);
// A line at least this long that starts the read buffer is handed over as
// that buffer instead of being copied out of it: copying would hold a long
// request twice. Shorter lines are copied so that a queued line never keeps
// a read buffer's spare capacity.
constexpr std::size_t kHandOverSize = std::size_t{1} << 20;

// Cuts white space off both ends of `text` where it stands.
void trim_in_place(std::string& text) {
  std::string_view kept = trim_white_space(text);
  std::size_t start = static_cast<std::size_t>(kept.data() - text.data());
  text.resize(start + kept.size());
  text.erase(0, start);
}

// Makes room in the read buffer for `needed` bytes. Growing copies the
// buffer, holding it twice for a moment: a long line (past the hand-over
// size) gets room for the longest line at once, so that the one copy is of
// a small buffer (the room costs memory only as it is written). Where that
// much cannot be had, the buffer doubles, never past `most`.
void grow_read_buffer(std::string& pending, std::size_t needed, std::size_t most) {
  std::size_t room = std::min(std::max(needed, 2 * pending.capacity()), most);
  std::string larger;
  try {
    larger.reserve(needed > kHandOverSize ? most : room);
  } catch (const std::bad_alloc&) {
    larger.reserve(room);
  }
  // A long line is written into its room once, then read through a few
  // times: huge pages spare a page fault per 4 KiB of it.
  if (larger.capacity() > kHandOverSize) advise_huge_pages(larger.data(), larger.capacity());
  // A fresh text takes the room exactly (reserve() on a full one would
  // double past it).
  larger.append(pending);
  pending.swap(larger);
}

// One item of the line channel.
struct InputLine {
  std::string text;        // the trimmed line; the empty text marks the end of input
  std::uint64_t size = 0;  // not 0: the line was too long, `text` holds its start
};

// Reads standard input line by line and queues each trimmed line; the empty
// text marks the end of input (end of file, a read error or invalid UTF-8).
// A line longer than `limit` is checked as it streams past and only its
// start is kept, so memory stays bounded whatever the input.
void read_standard_input(Sender<InputLine> lines, std::size_t limit) {
  std::string pending;
  std::size_t line_start = 0;  // lines before it were already queued
  std::size_t scanned = 0;     // no "\n" between line_start and here
  char buffer[64 * 1024];

  // The line being read through, while `skipping`.
  bool skipping = false;
  std::string start;
  std::uint64_t skipped = 0;
  Utf8Checker checker;
  auto end_input = [&] { lines.send(InputLine{}); };

  for (;;) {
    if (skipping) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return end_input();
      std::string_view chunk(buffer, static_cast<std::size_t>(n));
      std::size_t newline = chunk.find('\n');
      std::string_view part = chunk.substr(0, newline);
      skipped += part.size();
      if (!checker.feed(part)) return end_input();
      if (newline == std::string_view::npos && n > 0) continue;
      // The line ended, by "\n" or by the end of input.
      if (!checker.complete()) return end_input();
      lines.send(InputLine{std::move(start), skipped});
      if (n == 0) return end_input();
      skipping = false;
      pending.assign(chunk.substr(newline + 1));
      line_start = scanned = 0;
      continue;
    }
    std::size_t newline = pending.find('\n', scanned);
    if (newline == std::string::npos) {
      if (pending.size() - line_start > limit) {
        // Too long already: keep its start, check what came and let the
        // buffer go.
        std::string_view line(pending.data() + line_start, pending.size() - line_start);
        start.assign(line.substr(0, kLogExcerptBytes));
        skipped = line.size();
        checker = Utf8Checker();
        if (!checker.feed(line)) return end_input();
        std::string().swap(pending);
        line_start = scanned = 0;
        skipping = true;
        continue;
      }
      pending.erase(0, line_start);
      line_start = 0;
      scanned = pending.size();
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        const std::size_t needed = pending.size() + static_cast<std::size_t>(n);
        if (needed > pending.capacity()) grow_read_buffer(pending, needed, limit + sizeof buffer);
        pending.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // End of input: a last line without "\n" is still a line.
      if (n == 0 && !pending.empty()) {
        newline = pending.size();
        pending.push_back('\n');
      } else {
        return end_input();
      }
    }
    std::string_view line(pending.data() + line_start, newline - line_start);
    if (!is_valid_utf8(line)) return end_input();
    if (line.size() > limit) {
      lines.send(InputLine{std::string(line.substr(0, kLogExcerptBytes)), line.size()});
      // The buffer held the whole line: it goes, only what follows stays.
      pending = pending.substr(newline + 1);
      line_start = scanned = 0;
      continue;
    }
    if (line_start == 0 && line.size() >= kHandOverSize) {
      std::string following = pending.substr(newline + 1);
      pending.resize(newline);
      trim_in_place(pending);
      lines.send(InputLine{std::move(pending), 0});
      pending = std::move(following);
      scanned = 0;
      continue;
    }
    // A line that is empty after trimming ends the input like its end.
    lines.send(InputLine{std::string(trim_white_space(line)), 0});
    line_start = newline + 1;
    scanned = line_start;
  }
}

// Writes a line to standard output in pieces as they are produced, then
// "\r\n" and a flush. After a failed write nothing more of the line goes out.
class ResponseLineWriter {
 public:
  void write(std::string_view piece) {
    if (ok_ && std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size()) ok_ = false;
  }
  // False when any part of the line failed.
  bool end_line() {
    if (ok_ && std::fputs("\r\n", stdout) < 0) ok_ = false;
    return ok_ && std::fflush(stdout) == 0;
  }

 private:
  bool ok_ = true;
};

// Offset of a view into `text` (views from trimming stay inside it).
std::size_t offset_in(const std::string& text, std::string_view part) {
  return static_cast<std::size_t>(part.data() - text.data());
}

// Keeps only the `size` bytes at `start` of `text`.
void keep_only(std::string& text, std::size_t start, std::size_t size) {
  text.resize(start + size);
  text.erase(0, start);
}

}  // namespace

std::optional<RequestLine> split_request_line(std::string_view line) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  RequestLine request;
  request.token = line.substr(0, first);
  std::string_view after = line.substr(first + 1);
  std::size_t second = after.find(' ');
  request.command = to_upper(after.substr(0, second));
  request.rest = second == std::string_view::npos ? after.substr(after.size()) : after.substr(second + 1);
  return request;
}

bool make_user_request_payload(std::string& rest) {
  std::size_t marker = rest.find(" REQ");
  if (marker == std::string::npos) return false;
  std::string_view text = rest;

  std::string_view account_view = trim_white_space(text.substr(0, marker));
  while (!account_view.empty() && (account_view.front() == '\'' || account_view.front() == '"')) {
    account_view.remove_prefix(1);
  }
  while (!account_view.empty() && (account_view.back() == '\'' || account_view.back() == '"')) {
    account_view.remove_suffix(1);
  }
  std::string account(account_view);

  std::string_view payload = trim_white_space(text.substr(marker + 4));
  // The payload already names its account when it decodes to a non-empty
  // `account` parameter; a filter that merely contains "account=" does not.
  if (payload_names_account(payload)) {
    keep_only(rest, offset_in(rest, payload), payload.size());
    return true;
  }

  std::string_view bare = payload;
  while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
  std::size_t bare_start = offset_in(rest, bare);
  std::size_t bare_end = bare_start + bare.size();

  // The account is quoted or percent-encoded so that any name reaches the
  // dispatcher unchanged, whatever characters it holds. The account's part
  // replaces the words before the payload, in the same text.
  if (!bare.empty() && bare.front() == '{') {
    // A quoted dictionary value cannot hold a quotation mark, and dropping it
    // would name another account: such a request runs with no account, so it
    // is answered as one that names none.
    if (account.find('"') != std::string::npos) {
      keep_only(rest, bare_start, bare.size());
      return true;
    }
    rest.resize(bare_end);
    rest.replace(0, bare_start + 1, "{account=" + quote_dictionary_value(account) + ";");
    return true;
  }
  rest.resize(bare_end);
  rest.replace(0, bare_start, "account=" + percent_encode(account) + "&");
  return true;
}

std::optional<std::string> user_request_payload(std::string_view rest) {
  std::string payload(rest);
  if (!make_user_request_payload(payload)) return std::nullopt;
  return payload;
}

bool answer_request_line(const Config& config, std::string line, const Dispatcher& dispatch, const TextOutput& out,
                         bool& quit) {
  quit = false;
  std::optional<RequestLine> request = split_request_line(line);
  if (!request) return false;
  const std::string token(request->token);
  const std::string command = std::move(request->command);
  const std::size_t rest_start = offset_in(line, request->rest);

  // The payload is the line itself with its first words cut off; the head
  // of the response goes out with the first piece of the answer.
  auto answer = [&](std::string& payload) {
    const std::string head = token + " RESP ";
    bool started = false;
    TextOutput body = [&](std::string_view piece) {
      if (!started) out(head);
      started = true;
      out(piece);
    };
    dispatch(config, payload, body);
    if (!started) out(head);
  };
  if (command == "REQ") {
    line.erase(0, rest_start);
    answer(line);
  } else if (command == "USER") {
    line.erase(0, rest_start);
    if (make_user_request_payload(line)) {
      answer(line);
    } else {
      out(token + " RESP {}");
    }
  } else if (command == "INTF") {
    out(token + " INTF 1");
  } else if (command == "QUIT") {
    quit = true;
    out(token + " OK");
  } else {
    out(token + " ERROR bad command");
  }
  return true;
}

std::optional<std::string> answer_request_line(const Config& config, std::string line, const Dispatcher& dispatch,
                                               bool& quit) {
  std::string response;
  TextOutput gather = [&](std::string_view piece) { response.append(piece); };
  if (!answer_request_line(config, std::move(line), dispatch, gather, quit)) return std::nullopt;
  return response;
}

std::size_t max_request_line(const Config& config) {
  const int64_t value = config.get_int("max_request_line", static_cast<int64_t>(kDefaultMaxRequestLine));
  return value > 0 ? static_cast<std::size_t>(value) : kDefaultMaxRequestLine;
}

std::optional<std::string> refusal_line(std::string_view start) {
  // The start is trimmed at the front only: its end is a cut, not the line's.
  std::string_view kept = trim_white_space(start);
  start.remove_prefix(static_cast<std::size_t>(kept.data() - start.data()));
  std::size_t space = start.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return std::string(start.substr(0, space)) + " ERROR line too long";
}

void serve(const Config& config, const Dispatcher& dispatch, const KeptBetweenRequests& kept,
           const std::function<void()>& before_exit) {
  const std::size_t limit = max_request_line(config);
  auto [sender, receiver] = make_channel<InputLine>();
  std::thread(read_standard_input, std::move(sender), limit).detach();
  // Held while a line is answered: the termination signal waits for the
  // request in hand, so that what it wrote is closed with the rest.
  std::mutex serving;
  auto end = [&] {
    before_exit();
    exit_process_now();
  };
  on_termination_signal([&] {
    std::lock_guard<std::mutex> lock(serving);
    log_write("SIGTERM received, exiting", LogLevel::Info);
    end();
  });

  using Clock = std::chrono::steady_clock;
  Clock::time_point quiet_since = Clock::now();  // the last line read or written
  Clock::time_point last_request = quiet_since;
  for (;;) {
    InputLine input;
    // A keepalive after every interval of silence; what the dispatcher kept
    // from the last request goes once no request came for a while.
    const Clock::time_point keepalive_at = quiet_since + kKeepAliveInterval;
    Clock::time_point wake_at = keepalive_at;
    const std::optional<Clock::duration> kept_for = kept.after();
    if (kept_for) wake_at = std::min(wake_at, last_request + *kept_for);
    ReceiveStatus status = receiver.receive(std::max(wake_at - Clock::now(), Clock::duration::zero()), input);
    std::lock_guard<std::mutex> lock(serving);
    if (status == ReceiveStatus::Timeout) {
      const Clock::time_point now = Clock::now();
      if (kept_for && now >= last_request + *kept_for) kept.let_go();
      if (now >= keepalive_at) {
        ResponseLineWriter keepalive;
        keepalive.write("* keepalive");
        if (!keepalive.end_line()) end();
        quiet_since = now;
      }
      continue;
    }
    if (status == ReceiveStatus::Disconnected) end();
    std::string& line = input.text;
    if (input.size != 0) {
      log_write("Received: ", log_excerpt(trim_white_space(line), input.size), LogLevel::Info);
      log_write("request line of " + std::to_string(input.size) + " bytes refused: max_request_line is " +
                    std::to_string(limit),
                LogLevel::Warn);
      if (std::optional<std::string> refusal = refusal_line(line)) {
        ResponseLineWriter response;
        response.write(*refusal);
        response.end_line();  // a failed response write is ignored
      }
      quiet_since = last_request = Clock::now();
      continue;
    }
    if (line.empty()) {
      log_write("stdin closed, exiting", LogLevel::Info);
      end();
    }
    log_write("Received: ", log_excerpt(line), LogLevel::Info);
    bool quit = false;
    ResponseLineWriter response;
    TextOutput out = [&](std::string_view piece) { response.write(piece); };
    if (!answer_request_line(config, std::move(line), dispatch, out, quit)) {
      quiet_since = last_request = Clock::now();
      continue;
    }
    response.end_line();  // a failed response write is ignored
    if (quit) end();
    quiet_since = last_request = Clock::now();
  }
}

}  // namespace norrith
