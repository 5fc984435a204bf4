// The isolated extractor, the helper's side: one socket pair per worker of
// the pool (a channel) between the helper and the supervisor. A calling
// thread takes an idle channel, sends its request and reads the answer on
// the same channel, so answers cannot be mixed up between threads; messages
// are those of index/extractor_wire.
#include "index/extractor_service.h"

#include "index/extract.h"
#include "index/extractor_answer.h"
#include "index/extractor_supervisor.h"
#include "index/extractor_wire.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace norrith {

namespace {

// Each worker may take 1 GiB of address space, and past a few workers the
// one thread that walks the storage and writes the index, not parsing,
// bounds an indexing: more cores than this gain nothing worth that memory.
constexpr std::size_t kMaxExtractorWorkers = 8;

// How often a background request waiting for a quiet pool looks at its stop.
constexpr std::chrono::milliseconds kBackgroundStopCheck{200};

constexpr int kNoService = -1;    // documents are extracted in this process
constexpr int kServiceGone = -2;  // the supervisor was killed: no text any more

// A channel to the supervisor, and the account of the last document sent on
// it: its worker serves that account until a document of another one comes.
struct Channel {
  int fd = -1;
  std::string account;
};

// The channels, shared by every thread that extracts.
struct Channels {
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<Channel> idle;  // channels no thread holds
  std::size_t count = 0;      // channels of the started service; 0 without it
  WorkerFiles files = available_worker_files();
  bool ocr = false;  // the service's workers hold the recognition engine
  bool gone = false;
  // The channel of background recognition, beyond the pool (-1 when there
  // is none, or while its one user holds it), and when the pool last had
  // every channel idle.
  Channel background{-1, {}};
  std::condition_variable pool_idle;
};

Channels& channels() {
  static Channels shared;
  return shared;
}

// An idle channel, waiting for one while all are taken; fd kNoService or
// kServiceGone instead when there is none to wait for. A channel whose
// worker already serves `account` is taken first, then one that has served
// none: any other costs a fresh worker.
Channel take_channel(std::string_view account) {
  Channels& c = channels();
  std::unique_lock<std::mutex> lock(c.mutex);
  if (c.count == 0) return {kNoService, {}};
  c.returned.wait(lock, [&] { return c.gone || !c.idle.empty(); });
  if (c.gone) return {kServiceGone, {}};
  auto chosen = std::find_if(c.idle.begin(), c.idle.end(), [&](const Channel& idle) { return idle.account == account; });
  if (chosen == c.idle.end()) {
    chosen = std::find_if(c.idle.begin(), c.idle.end(), [](const Channel& idle) { return idle.account.empty(); });
  }
  if (chosen == c.idle.end()) chosen = c.idle.end() - 1;
  Channel channel = std::move(*chosen);
  *chosen = std::move(c.idle.back());
  c.idle.pop_back();
  return channel;
}

void return_channel(Channel&& channel) {
  Channels& c = channels();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.gone) {
      ::close(channel.fd);
      return;
    }
    c.idle.push_back(std::move(channel));
    if (c.idle.size() == c.count) c.pool_idle.notify_all();
  }
  c.returned.notify_one();
}

// The supervisor itself is gone (killed from outside): documents get no
// text until the helper restarts, rather than being parsed unprotected.
// Said once, by the thread that noticed first.
void lose_service(int channel, std::string_view name) {
  Channels& c = channels();
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    ::close(channel);
    first = !c.gone;
    c.gone = true;
    for (const Channel& idle : c.idle) ::close(idle.fd);
    c.idle.clear();
    if (c.background.fd >= 0 && c.background.fd != channel) ::close(c.background.fd);
    c.background.fd = -1;
  }
  c.returned.notify_all();
  c.pool_idle.notify_all();
  if (first) {
    log_write("Text extraction unavailable from now on: extractor process gone (at " + std::string(name) + ")",
              LogLevel::Error);
  }
}

bool is_third_party_format(std::string_view extension) {
  const DocumentReader* reader = find_reader(extension);
  return reader != nullptr && reader->isolated;
}

}  // namespace

std::size_t default_extractor_workers() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kMaxExtractorWorkers);
}

ExtractorOptions default_extractor_options(const OcrSettings& ocr) {
  ExtractorOptions options;
  options.extract = extract_in_worker;
  options.time_limit = std::chrono::seconds(30);
  options.prepare = prepare_extraction;
  options.ocr = ocr;
  return options;
}

namespace {

// The supervisor's report on its engine (see run_extractor_supervisor):
// "" when it loaded, why not otherwise. The read ends when the supervisor
// closes its end.
std::string read_ocr_report(int fd) {
  std::string report;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || report.size() > 4096) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (report == "1") return {};
  if (report.size() > 1 && report[0] == '0') return report.substr(1);
  return "the text extractor ended while it loaded Tesseract";
}

}  // namespace

void start_extractor_service(const ExtractorOptions& options) {
  std::string ocr_error;
  start_extractor_service(options, ocr_error);
}

void start_extractor_service(const ExtractorOptions& options, std::string& ocr_error) {
  ocr_error.clear();
  const std::size_t workers =
      std::min(options.workers > 0 ? options.workers : default_extractor_workers(), kMaxExtractorWorkers);
  // Background recognition has a worker of its own: a scan that takes
  // minutes never keeps a document of a refresh or a change waiting for a
  // worker.
  const std::size_t background = options.ocr.enabled ? 1 : 0;
  std::vector<int> ours, theirs;
  for (std::size_t i = 0; i < workers + background; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      for (int fd : ours) ::close(fd);
      for (int fd : theirs) ::close(fd);
      return;
    }
    ours.push_back(pair[0]);
    theirs.push_back(pair[1]);
  }
  prepare_document_readers();
  int report[2] = {-1, -1};
  if (options.ocr.enabled && ::pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : ours) ::close(fd);
    if (report[0] >= 0) ::close(report[0]);
    // The server reads the helper's output until every copy of it is closed:
    // the supervisor must not hold one.
    int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_device >= 0) {
      ::dup2(null_device, STDIN_FILENO);
      ::dup2(null_device, STDOUT_FILENO);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);  // the helper ended before the line above
    run_extractor_supervisor(theirs, options, background, report[1]);
  }
  for (int fd : theirs) ::close(fd);
  if (report[1] >= 0) ::close(report[1]);
  if (pid < 0) {
    for (int fd : ours) ::close(fd);
    if (report[0] >= 0) ::close(report[0]);
    return;
  }
  const bool recognition = options.ocr.enabled && (report[0] < 0 || (ocr_error = read_ocr_report(report[0])).empty());
  Channels& c = channels();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (background > 0) {
    c.background = {ours.back(), {}};
    ours.pop_back();
  }
  for (int fd : ours) c.idle.push_back({fd, {}});
  c.count = workers;
  c.files = options.files;
  c.ocr = recognition;
}

WorkerFiles extractor_worker_files() {
  Channels& c = channels();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.files;
}

std::size_t extractor_workers() {
  Channels& c = channels();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.count > 0 ? c.count : default_extractor_workers();
}

DocumentText extract_document_isolated(std::string_view document, std::string_view extension, std::string_view name,
                                       std::string_view account, std::size_t max_text_bytes) {
  if (!is_third_party_format(extension)) return extract_document(document, extension, max_text_bytes);
  Channel channel = take_channel(account);
  if (channel.fd == kNoService) return extract_document(document, extension, max_text_bytes);
  if (channel.fd == kServiceGone) return {};
  ExtractStatus status = ExtractStatus::Crashed;
  DocumentText text;
  if (!send_request(channel.fd, document, extension, account, max_text_bytes) ||
      !read_reply(channel.fd, status, text)) {
    lose_service(channel.fd, name);
    return {};
  }
  if (channel.account != account) channel.account.assign(account);
  return_channel(std::move(channel));
  if (status == ExtractStatus::Ok) return text;
  if (status == ExtractStatus::Cut) {
    log_write("Text of " + std::string(name) + " cut at " + std::to_string(kMaxAnswerText >> 20) + " MiB", LogLevel::Warn);
    return text;
  }
  const char* reason = status == ExtractStatus::TimedOut ? "took too long" : "crashed the extractor";
  log_write("Text extraction failed for " + std::string(name) + ": " + reason, LogLevel::Error);
  return {};
}

std::string extract_text_isolated(std::string_view document, std::string_view extension, std::string_view name,
                                  std::string_view account) {
  DocumentText text = extract_document_isolated(document, extension, name, account, kDefaultDocumentText);
  if (text.separate) return std::move(text.keywords);
  text.text.resize(text.keyword_size);
  return std::move(text.text);
}

namespace {

const char* skip_reason(OcrSkip reason) {
  switch (reason) {
    case OcrSkip::Time:
      return "took longer than ocr_page_seconds";
    case OcrSkip::Memory:
      return "larger than ocr_page_megapixels";
    case OcrSkip::Unreadable:
      break;
  }
  return "unreadable image";
}

void report_skipped_pages(const OcrOutcome& outcome, std::string_view name) {
  for (const OcrSkippedPage& skipped : outcome.skipped) {
    log_write("OCR of " + std::string(name) + ": page " + std::to_string(skipped.page) + " skipped (" +
                  skip_reason(skipped.reason) + ")",
              LogLevel::Warn);
  }
  if (outcome.pages_beyond > 0) {
    log_write("OCR of " + std::string(name) + ": scanned pages past ocr_max_pages (" +
                  std::to_string(ocr_max_pages()) + ") not read",
              LogLevel::Warn);
  }
}

}  // namespace

namespace {
void recognise_on(Channel&& channel, std::string_view document, std::string_view extension, std::string_view name,
                  std::string_view account, void (*give_back)(Channel&&), OcrAnswer& answer);
}  // namespace

OcrAnswer recognise_isolated(std::string_view document, std::string_view extension, std::string_view name,
                             std::string_view account) {
  OcrAnswer answer;
  if (!is_ocr_format(extension)) return answer;
  bool service = false, engine_loaded = false;
  {
    Channels& c = channels();
    std::lock_guard<std::mutex> lock(c.mutex);
    service = c.count > 0;
    engine_loaded = c.ocr;
  }
  if (!service) {
    if (!ocr_prepared()) return answer;
    answer.status = OcrStatus::Done;
    answer.outcome = recognise_document(document, extension);
    report_skipped_pages(answer.outcome, name);
    return answer;
  }
  if (!engine_loaded) return answer;
  Channel channel = take_channel(account);
  if (channel.fd == kServiceGone) return answer;
  recognise_on(std::move(channel), document, extension, name, account, return_channel, answer);
  return answer;
}

namespace {

void recognise_on(Channel&& channel, std::string_view document, std::string_view extension, std::string_view name,
                  std::string_view account, void (*give_back)(Channel&&), OcrAnswer& answer) {
  ExtractStatus status = ExtractStatus::Crashed;
  DocumentText encoded;
  const std::string kind = std::string(kOcrRequestPrefix) + std::string(extension);
  if (!send_request(channel.fd, document, kind, account, 0) || !read_reply(channel.fd, status, encoded)) {
    lose_service(channel.fd, name);
    return;
  }
  if (channel.account != account) channel.account.assign(account);
  give_back(std::move(channel));
  if (status == ExtractStatus::Ok && !encoded.separate && decode_ocr_outcome(encoded.text, answer.outcome)) {
    answer.status = OcrStatus::Done;
    report_skipped_pages(answer.outcome, name);
    return;
  }
  answer.status = OcrStatus::Failed;
  answer.outcome = {};
  const char* reason = status == ExtractStatus::TimedOut ? "took too long" : "crashed the extractor";
  log_write("OCR failed for " + std::string(name) + ": " + reason, LogLevel::Error);
}

void return_background_channel(Channel&& channel) {
  Channels& c = channels();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.gone) {
    ::close(channel.fd);
    return;
  }
  c.background = std::move(channel);
}

}  // namespace

OcrAnswer recognise_in_background(std::string_view document, std::string_view extension, std::string_view name,
                                  std::string_view account, const std::atomic<bool>& stop) {
  OcrAnswer answer;
  if (!is_ocr_format(extension)) return answer;
  Channels& c = channels();
  std::unique_lock<std::mutex> lock(c.mutex);
  if (c.count == 0) {
    lock.unlock();
    return recognise_isolated(document, extension, name, account);
  }
  if (!c.ocr) return answer;
  // Started only while no thread holds a worker of the pool: what is being
  // indexed or changed goes first, and the scan waits for a quiet moment.
  // Woken to look at `stop` now and then.
  while (!stop.load() && !c.gone && (c.background.fd < 0 || c.idle.size() < c.count)) {
    c.pool_idle.wait_for(lock, kBackgroundStopCheck);
  }
  if (stop.load() || c.gone) return answer;
  Channel channel = std::move(c.background);
  c.background = {-1, {}};
  lock.unlock();
  recognise_on(std::move(channel), document, extension, name, account, return_background_channel, answer);
  return answer;
}

}  // namespace norrith
