// The isolated extractor: parent <-> supervisor <-> worker, over socket pairs.
//
// Messages are length-prefixed. A request is the document's bytes and its
// extension (the worker opens no file); the worker answers with a frame of
// index/extractor_answer, the supervisor with a status byte and the text.
// The supervisor is single-threaded,
// so forking a new worker from it is always safe.
#include "index/extractor_service.h"

#include "index/extract.h"
#include "index/extractor_answer.h"
#include "index/extractor_sandbox.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace norrith {

namespace {

constexpr rlim_t kWorkerMemoryLimit = rlim_t{1} << 30;  // 1 GiB of address space
constexpr uint32_t kMaxMessage = 64u << 20;

enum class Status : uint8_t { Ok = 0, Crashed = 1, TimedOut = 2, Cut = 3 };

std::mutex service_mutex;  // one request at a time on the supervisor socket
int service_fd = -1;       // the parent's end; -1 without the service, -2 once it is gone

bool write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes, waiting at most until `deadline_ms` of poll
// time has passed in total (-1: no limit). False on end, error or timeout.
bool read_all(int fd, void* data, std::size_t size, int* budget_ms) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    if (budget_ms != nullptr) {
      struct pollfd wait{fd, POLLIN, 0};
      auto start = std::chrono::steady_clock::now();
      int ready = ::poll(&wait, 1, *budget_ms);
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      *budget_ms = std::max<int>(0, *budget_ms - static_cast<int>(spent.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_text(int fd, std::string_view text) {
  uint32_t size = static_cast<uint32_t>(text.size());
  return write_all(fd, &size, sizeof size) && write_all(fd, text.data(), text.size());
}

bool read_text(int fd, std::string& text, int* budget_ms) {
  uint32_t size = 0;
  if (!read_all(fd, &size, sizeof size, budget_ms) || size > kMaxMessage) return false;
  text.resize(size);
  return read_all(fd, text.data(), size, budget_ms);
}

// The worker: parses one document per request until its socket closes.
[[noreturn]] void run_worker(int fd, ExtractFunction extract, bool confined) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers reserve terabytes of address space; the limit only holds
  // in the production build.
  struct rlimit memory{kWorkerMemoryLimit, kWorkerMemoryLimit};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  // Confined before the first document, or not parsing at all: a worker
  // that could not be confined ends, and its documents count as crashes.
  std::string sandbox_error;
  if (confined && !enter_extractor_sandbox(sandbox_error)) ::_exit(1);
  for (;;) {
    std::string document, extension;
    if (!read_text(fd, document, nullptr) || !read_text(fd, extension, nullptr)) ::_exit(0);
    std::string text;
    try {
      text = extract(document, extension);
    } catch (...) {
      // Out of memory under the limit, or a parser's own exception: the
      // supervisor sees a crash. Nothing may unwind into the code this
      // process was forked from.
      ::_exit(1);
    }
    std::string frame = frame_answer(text);
    if (!write_all(fd, frame.data(), frame.size())) ::_exit(0);
  }
}

// Reads the worker's answer within `budget_ms` of waiting. Ok or Cut with the
// text; TimedOut when the budget ran out; Crashed when the worker ended or
// wrote anything but one well-formed answer.
Status read_answer(int fd, std::string& text, int budget_ms) {
  constexpr std::size_t kPiece = 64 * 1024;
  static char piece[kPiece];  // the supervisor is single-threaded
  AnswerReader reader;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd wait{fd, POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return Status::TimedOut;
    if (ready < 0) return Status::Crashed;
    ssize_t n = ::read(fd, piece, kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::Crashed;
    AnswerReader::State state = reader.feed({piece, static_cast<std::size_t>(n)});
    if (state == AnswerReader::State::Malformed) return Status::Crashed;
    if (state == AnswerReader::State::Done) {
      text = std::move(reader.text());
      return reader.cut() ? Status::Cut : Status::Ok;
    }
  }
}


struct Worker {
  pid_t pid = -1;
  int fd = -1;
};

// True when the worker has written or closed without being asked: it is
// out of step with the protocol and must be replaced.
bool speaks_out_of_turn(const Worker& worker) {
  struct pollfd check{worker.fd, POLLIN, 0};
  return ::poll(&check, 1, 0) != 0;
}

Worker fork_worker(int supervisor_fd, const ExtractorOptions& options) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    ::close(supervisor_fd);
    run_worker(pair[1], options.extract, options.confined);
  }
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return {};
  }
  return {pid, pair[0]};
}

void end_worker(Worker& worker) {
  if (worker.pid > 0) {
    ::kill(worker.pid, SIGKILL);
    ::waitpid(worker.pid, nullptr, 0);
  }
  if (worker.fd >= 0) ::close(worker.fd);
  worker = {};
}

// The supervisor: forwards each request to the worker and answers with its
// text, or with the reason it gave none.
[[noreturn]] void run_supervisor(int fd, ExtractorOptions options) {
  Worker worker;
  for (;;) {
    std::string document, extension;
    if (!read_text(fd, document, nullptr) || !read_text(fd, extension, nullptr)) {
      end_worker(worker);
      ::_exit(0);
    }
    if (worker.pid > 0 && speaks_out_of_turn(worker)) end_worker(worker);
    if (worker.pid < 0) worker = fork_worker(fd, options);
    Status status = Status::Crashed;
    std::string text;
    if (worker.pid > 0 && write_text(worker.fd, document) && write_text(worker.fd, extension)) {
      status = read_answer(worker.fd, text, static_cast<int>(options.time_limit.count()));
    }
    if (status != Status::Ok && status != Status::Cut) {
      end_worker(worker);
      text.clear();
    }
    uint8_t code = static_cast<uint8_t>(status);
    if (!write_all(fd, &code, 1) || !write_text(fd, text)) ::_exit(0);
  }
}

bool is_third_party_format(std::string_view extension) {
  return extension == "pdf" || extension == "docx" || extension == "xlsx" || extension == "pptx";
}

}  // namespace

ExtractorOptions default_extractor_options() { return {extract_text, std::chrono::seconds(30), true}; }

void start_extractor_service(const ExtractorOptions& options) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair[0]);
    // The server reads the helper's output until every copy of it is closed:
    // the supervisor must not hold one.
    int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_device >= 0) {
      ::dup2(null_device, STDIN_FILENO);
      ::dup2(null_device, STDOUT_FILENO);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);  // the helper ended before the line above
    run_supervisor(pair[1], options);
  }
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return;
  }
  service_fd = pair[0];
}

std::string extract_text_isolated(std::string_view document, std::string_view extension, std::string_view name) {
  if (!is_third_party_format(extension)) return extract_text(document, extension);
  std::lock_guard<std::mutex> lock(service_mutex);
  if (service_fd == -1) return extract_text(document, extension);
  if (service_fd < 0) return "";
  uint8_t code = 0;
  std::string text;
  if (!write_text(service_fd, document) || !write_text(service_fd, extension) || !read_all(service_fd, &code, 1, nullptr) ||
      !read_text(service_fd, text, nullptr)) {
    // The supervisor itself is gone (killed from outside): documents get no
    // text until the helper restarts, rather than being parsed unprotected.
    ::close(service_fd);
    service_fd = -2;
    log_write("Text extraction unavailable from now on: extractor process gone (at " + std::string(name) + ")",
              LogLevel::Error);
    return "";
  }
  if (code == static_cast<uint8_t>(Status::Ok)) return text;
  if (code == static_cast<uint8_t>(Status::Cut)) {
    log_write("Text of " + std::string(name) + " cut at " + std::to_string(kMaxAnswerText >> 20) + " MiB", LogLevel::Warn);
    return text;
  }
  const char* reason = code == static_cast<uint8_t>(Status::TimedOut) ? "took too long" : "crashed the extractor";
  log_write("Text extraction failed for " + std::string(name) + ": " + reason, LogLevel::Error);
  return "";
}

}  // namespace norrith
