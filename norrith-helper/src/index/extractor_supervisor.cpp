// The supervisor: one poll over the helper's channels and the workers'
// sockets. A channel is read only while its worker is idle (one request per
// worker at a time); a busy worker's answer is read piece by piece as it
// comes, against that worker's own deadline, so one slow or dying worker
// holds up no other.
#include "index/extractor_supervisor.h"

#include "index/extract.h"
#include "index/extractor_answer.h"
#include "index/extractor_sandbox.h"
#include "index/extractor_wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace norrith {

namespace {

using Clock = std::chrono::steady_clock;

constexpr rlim_t kWorkerMemoryLimit = rlim_t{1} << 30;  // 1 GiB of address space, per worker
// A worker's scheduling priority, below the helper's own threads (0).
constexpr int kWorkerNice = 10;
// A background worker's, should the idle scheduling class be refused.
constexpr int kBackgroundWorkerNice = 19;
// What one read of a worker's answer takes at most.
constexpr std::size_t kAnswerPiece = 64 * 1024;
// A worker's time zone. Nothing it returns depends on one, but libzip turns
// every member's time into a local time: without TZ, glibc stats
// /etc/localtime at each conversion.
constexpr const char* kWorkerTimeZone = "UTC";

// The worker: parses one document per request until its socket closes.
[[noreturn]] void run_worker(int fd, pid_t supervisor, const ExtractorOptions& options, bool background) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != supervisor) ::_exit(0);  // the supervisor ended before the line above
  // The helper's thread that walks the storage and writes the index bounds
  // an indexing; parsing only has to keep ahead of it. Where both want a
  // core, that thread gets it; when it waits for a document, the workers
  // have the cores to themselves.
  ::setpriority(PRIO_PROCESS, 0, background ? kBackgroundWorkerNice : kWorkerNice);
  if (background && options.ocr.idle_class) {
    // Runs only on a core nothing else wants: below every process of the
    // machine at any nice value, not only below the helper. Any process may
    // enter this class; it is never left.
    struct sched_param idle{};
    ::sched_setscheduler(0, SCHED_IDLE, &idle);
  }
  ::setenv("TZ", kWorkerTimeZone, 1);
  ::tzset();  // read now, while the files are still reachable
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers reserve terabytes of address space; the limit only holds
  // in the production build.
  struct rlimit memory{kWorkerMemoryLimit, kWorkerMemoryLimit};
  ::setrlimit(RLIMIT_AS, &memory);
#endif
  // Confined before the first document, or not parsing at all: a worker
  // that could not be confined ends, and its documents count as crashes.
  std::string sandbox_error;
  if (options.confined && !enter_extractor_sandbox(options.files, sandbox_error)) ::_exit(1);
  ExtractRequest request;
  for (;;) {
    if (!read_request(fd, request)) ::_exit(0);
    DocumentText text;
    try {
      text = options.extract(request.document(), request.extension(), request.max_text_bytes);
    } catch (...) {
      // Out of memory under the limit, or a parser's own exception: the
      // supervisor sees a crash. Nothing may unwind into the code this
      // process was forked from.
      ::_exit(1);
    }
    const AnswerFrame frame = frame_answer(text);
    if (!send_pieces(fd, std::string_view(frame.head, AnswerFrame::kHeadSize), frame.keywords, frame.text)) ::_exit(0);
  }
}

struct Worker {
  pid_t pid = -1;
  int fd = -1;
};

Worker fork_worker(const ExtractorOptions& options, bool background) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  const pid_t supervisor = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Its own socket and the standard descriptors, nothing else: a worker
    // taken over by its document reaches neither the helper's channels nor
    // another worker's socket (where it could answer for another document).
    ::close_range(3, static_cast<unsigned>(pair[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(pair[1]) + 1, ~0u, 0);
    run_worker(pair[1], supervisor, options, background);
  }
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return {};
  }
  // A worker that stops reading its request must not hold the supervisor,
  // and with it every other worker's answer, in a send.
  const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(options.time_limit).count();
  struct timeval send_limit{static_cast<time_t>(limit / 1000000), static_cast<suseconds_t>(limit % 1000000)};
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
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

// One channel of the helper and the worker that serves it.
struct Slot {
  int channel = -1;
  Worker worker;
  // Whose documents the worker has been given. A worker taken over by one
  // could keep what it read and put it into a later answer: it never gets
  // another account's document.
  std::string account;
  bool busy = false;  // a request is with the worker
  bool background = false;  // its workers run in the idle scheduling class
  Clock::time_point started;        // when the request was handed on
  std::optional<clockid_t> cpu_clock;  // the worker's CPU-time clock
  Clock::duration cpu_at_start{};   // that clock when the request was handed on
  Clock::duration limit{};          // the request's CPU time
  AnswerReader reader;
};

// The CPU time a process has used, by its CPU-time clock.
std::optional<Clock::duration> cpu_time(clockid_t clock) {
  struct timespec now;
  if (::clock_gettime(clock, &now) != 0) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                     std::chrono::nanoseconds(now.tv_nsec));
}

// A document's time limit counts the CPU time its worker spends on it, not
// the time on the clock: on a busy machine a worker (at a low priority) may
// wait long for a core, and a sound document must not lose its text for
// that. A worker that uses no CPU at all (stuck on a lock) is still ended
// after this many limits on the clock.
constexpr int kWallLimits = 4;

class Supervisor {
 public:
  Supervisor(const std::vector<int>& channels, const ExtractorOptions& options, std::size_t background_channels)
      : options_(options), slots_(channels.size()), piece_(kAnswerPiece) {
    for (std::size_t i = 0; i < channels.size(); ++i) {
      slots_[i].channel = channels[i];
      slots_[i].background = i + background_channels >= channels.size();
    }
  }

  [[noreturn]] void run() {
    // Per slot: its channel, then its worker's socket (a negative descriptor
    // is left out by poll).
    std::vector<struct pollfd> waits(2 * slots_.size());
    for (;;) {
      int timeout = -1;
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& slot = slots_[i];
        waits[2 * i] = {slot.busy ? -1 : slot.channel, POLLIN, 0};
        waits[2 * i + 1] = {slot.worker.fd, POLLIN, 0};
        if (slot.busy) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(time_left(slot, now)).count();
          int wait = static_cast<int>(std::max<decltype(left)>(0, left));
          timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
      }
      int ready = ::poll(waits.data(), waits.size(), timeout);
      if (ready < 0 && errno != EINTR) shut_down();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        const bool from_channel = ready > 0 && waits[2 * i].revents != 0;
        const bool from_worker = ready > 0 && waits[2 * i + 1].revents != 0;
        if (slot.busy) {
          if (from_worker) take_answer_piece(slot);
          if (slot.busy && time_left(slot, Clock::now()) <= Clock::duration::zero()) {
            finish(slot, ExtractStatus::TimedOut, {});
          }
        } else {
          // An idle worker that writes or ends is out of step with the
          // protocol: it is replaced before it is given a document.
          if (from_worker) end_worker(slot.worker);
          if (from_channel) start_request(slot);
        }
      }
    }
  }

 private:
  // How long, on the clock, before the slot's request may have run out of
  // time: what is left of its CPU time (a single-threaded worker uses it no
  // faster than the clock runs), or of its time on the clock, whichever is
  // less. Zero or less: out of time.
  Clock::duration time_left(const Slot& slot, Clock::time_point now) const {
    const Clock::duration elapsed = now - slot.started;
    Clock::duration used = elapsed;
    if (slot.cpu_clock) {
      if (std::optional<Clock::duration> spent = cpu_time(*slot.cpu_clock)) used = *spent - slot.cpu_at_start;
    }
    return std::min<Clock::duration>(slot.limit - used, kWallLimits * slot.limit - elapsed);
  }

  [[noreturn]] void shut_down() {
    for (Slot& slot : slots_) end_worker(slot.worker);
    ::_exit(0);
  }

  void start_request(Slot& slot) {
    if (!read_request(slot.channel, request_)) shut_down();  // the helper is gone
    if (slot.worker.pid >= 0 && slot.account != request_.account()) end_worker(slot.worker);
    if (slot.worker.pid < 0) slot.worker = fork_worker(options_, slot.background);
    slot.account.assign(request_.account());
    if (slot.worker.pid < 0 || !forward_request(slot.worker.fd, request_)) {
      finish(slot, ExtractStatus::Crashed, {});
      return;
    }
    slot.busy = true;
    slot.started = Clock::now();
    slot.limit = is_recognition(request_.extension()) ? ocr_time_limit_ : Clock::duration(options_.time_limit);
    clockid_t clock;
    slot.cpu_clock.reset();
    if (::clock_getcpuclockid(slot.worker.pid, &clock) == 0) {
      if (std::optional<Clock::duration> spent = cpu_time(clock)) {
        slot.cpu_clock = clock;
        slot.cpu_at_start = *spent;
      }
    }
  }

  // Reads what the busy worker has written; answers once the frame is whole,
  // or as a crash when the worker ended or wrote anything but one answer.
  void take_answer_piece(Slot& slot) {
    ssize_t n = ::read(slot.worker.fd, piece_.data(), piece_.size());
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      finish(slot, ExtractStatus::Crashed, {});
      return;
    }
    AnswerReader::State state = slot.reader.feed({piece_.data(), static_cast<std::size_t>(n)});
    if (state == AnswerReader::State::Malformed) {
      finish(slot, ExtractStatus::Crashed, {});
    } else if (state == AnswerReader::State::Done) {
      DocumentText text = std::move(slot.reader.document());
      finish(slot, slot.reader.cut() ? ExtractStatus::Cut : ExtractStatus::Ok, text);
    }
  }

  // Answers the slot's request; a worker that gave no text is ended, and the
  // slot's next request forks a fresh one.
  void finish(Slot& slot, ExtractStatus status, const DocumentText& text) {
    if (status != ExtractStatus::Ok && status != ExtractStatus::Cut) end_worker(slot.worker);
    slot.busy = false;
    slot.reader = AnswerReader();
    if (!send_reply(slot.channel, status, text)) shut_down();
  }

  static bool is_recognition(std::string_view kind) {
    return kind.substr(0, kOcrRequestPrefix.size()) == kOcrRequestPrefix;
  }

  const ExtractorOptions options_;
  const Clock::duration ocr_time_limit_ = ocr_request_time_limit(options_.ocr);
  std::vector<Slot> slots_;
  std::vector<char> piece_;
  ExtractRequest request_;  // the request being handed on; its buffer is kept
};

}  // namespace

void run_extractor_supervisor(const std::vector<int>& channels, const ExtractorOptions& options,
                              std::size_t background_channels, int ocr_report) {
  if (options.prepare != nullptr) options.prepare();
  // The language data is read here, before the workers' confinement, and
  // each worker inherits the loaded engine: the only load of the helper.
  // Without it recognition requests give nothing.
  std::string ocr_error;
  const bool recognition = options.ocr.enabled && prepare_ocr(options.ocr, ocr_error);
  if (ocr_report >= 0) {
    // Closed before any worker is forked, so that the helper's read ends.
    const std::string report = recognition ? "1" : "0" + ocr_error;
    std::size_t sent = 0;
    while (sent < report.size()) {
      const ssize_t n = ::write(ocr_report, report.data() + sent, report.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(ocr_report);
  }
  Supervisor(channels, options, background_channels).run();
}

}  // namespace norrith
