// The isolated extractor survives documents that crash or hang its worker.
#include "index/extractor_service.h"
#include "index/extractor_answer.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <new>
#include <set>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace norrith {
namespace {

// Stands in for a parser: crashes, hangs or answers depending on the
// document's bytes, which it receives in place of a path.
std::string fake_parser(std::string_view document, std::string_view extension) {
  if (document == "crash") std::abort();
  if (document == "hang") std::this_thread::sleep_for(std::chrono::seconds(60));
  if (document == "hog") {
    std::string huge;
    for (;;) huge.append(1 << 20, 'x');  // dies at the memory limit (or is timed out)
  }
  return "text of " + std::string(document) + " as " + std::string(extension);
}

bool isolated_extraction_survives() {
  testing::LogCapture log;
  start_extractor_service({fake_parser, std::chrono::milliseconds(1500)});
  bool ok = extract_text_isolated("a", "pdf", "a.pdf") == "text of a as pdf";
  ok = ok && extract_text_isolated("crash", "pdf", "crash.pdf").empty();
  ok = ok && log.contains("ERROR Text extraction failed for crash.pdf: crashed the extractor\n");
  ok = ok && extract_text_isolated("b", "pptx", "b.pptx") == "text of b as pptx";  // a fresh worker
  ok = ok && extract_text_isolated("hang", "docx", "hang.docx").empty();
  ok = ok && log.contains("ERROR Text extraction failed for hang.docx: took too long\n");
  ok = ok && extract_text_isolated("hog", "xlsx", "hog.xlsx").empty();
  ok = ok && extract_text_isolated("c", "xlsx", "c.xlsx") == "text of c as xlsx";
  // A document of several mebibytes crosses both sockets whole.
  const std::string large(std::size_t{9} << 20, 'z');
  ok = ok && extract_text_isolated(large, "pdf", "large.pdf") == "text of " + large + " as pdf";
  // Plain text is our own code and stays in this process.
  ok = ok && extract_text_isolated("plain words", "txt", "notes.txt") == "plain words";
  return ok;
}

TEST(ExtractorService, SurvivesCrashingHangingAndGreedyDocuments) {
  // The service forks and stays for the process's life: run it in a child.
  EXPECT_EXIT(std::_Exit(isolated_extraction_survives() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Where the stand-in parser below tries to write.
const char* const kEscapeFile = "/tmp/norrith-sandbox-escape";

// What one attempt from inside the worker gave: "ok" or the errno's name.
std::string outcome(int result) {
  if (result >= 0) return "ok";
  return errno == EPERM ? "EPERM" : std::strerror(errno);
}

// Stands in for a parser taken over by its document: it tries to write a
// file, reach the network, run a program and start a process.
std::string escaping_parser(std::string_view document, std::string_view) {
  if (document == "big") return std::string(kMaxAnswerText + 100, 'w');
  if (document != "escape") return "text of " + std::string(document);
  std::string report;
  report += "write " + outcome(::open(kEscapeFile, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  report += " append " + outcome(::open("/etc/hostname", O_WRONLY | O_APPEND));
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  report += " socket " + outcome(sock);
  struct sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On the supervisor's socket itself if need be: only the filter says EPERM.
  report += " connect " +
            outcome(::connect(sock >= 0 ? sock : 0, reinterpret_cast<sockaddr*>(&address), sizeof address));
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  report += " exec " + outcome(::execv("/bin/true", argv));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  report += " fork " + outcome(child);
  // Opening for reading stays possible: poppler reads its own data files
  // while it parses.
  int readable = ::open("/proc/self/status", O_RDONLY);
  report += " read " + outcome(readable);
  if (readable >= 0) ::close(readable);
  return report;
}

bool sandboxed_worker_refuses_escapes() {
  testing::LogCapture log;
  ::unlink(kEscapeFile);
  start_extractor_service({escaping_parser, std::chrono::milliseconds(5000), true});
  std::string report = extract_text_isolated("escape", "pdf", "escape.pdf");
  const std::string expected =
      "write EPERM append EPERM socket EPERM connect EPERM exec EPERM fork EPERM read ok";
  bool ok = report == expected;
  if (!ok) std::fprintf(stderr, "worker reported: %s\n", report.c_str());
  ok = ok && ::access(kEscapeFile, F_OK) != 0;
  // The supervisor carries on, with the same worker.
  ok = ok && extract_text_isolated("next", "docx", "next.docx") == "text of next";
  // A text over the cap keeps its first 64 MiB, with a warning, not a crash.
  std::string big = extract_text_isolated("big", "pptx", "big.pptx");
  ok = ok && big.size() == kMaxAnswerText && big.find_first_not_of('w') == std::string::npos;
  ok = ok && log.contains("WARN Text of big.pptx cut at 64 MiB\n") && !log.contains("crashed the extractor");
  if (!ok) std::fprintf(stderr, "log: %s\n", log.text().c_str());
  return ok;
}

TEST(ExtractorService, ConfinesTheWorkerAndKeepsServing) {
  EXPECT_EXIT(std::_Exit(sandboxed_worker_refuses_escapes() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// The pool: several workers at once.

// More workers than this machine may have cores: the pool's size is what
// the options say.
constexpr int kPoolWorkers = 3;

bool fails(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return false;
}

// Twice as many threads as workers each extract documents of their own, all
// different, some of several mebibytes and some plain text, at the same
// time as the others: every answer must be its own document's text.
bool concurrent_documents_get_their_own_text() {
  start_extractor_service({fake_parser, std::chrono::seconds(20), true, kPoolWorkers});
  if (extractor_workers() != kPoolWorkers) return fails("pool size " + std::to_string(extractor_workers()));
  constexpr int kThreads = 2 * kPoolWorkers;  // threads also wait for a worker
  constexpr int kPerThread = 25;
  const char* const extensions[] = {"pdf", "docx", "xlsx", "pptx", "txt"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string document = "document " + std::to_string(t) + "-" + std::to_string(i);
        if (i % 6 == 0) document.append((std::size_t{1} << 20) * (1 + t % 3), static_cast<char>('a' + t));
        const std::string extension = extensions[(t + i) % 5];
        const std::string expected = extension == "txt" ? document.substr(0, 2000)
                                                        : "text of " + document + " as " + extension;
        if (extract_text_isolated(document, extension, document.substr(0, 20)) != expected) {
          std::fprintf(stderr, "wrong text for %s\n", document.substr(0, 20).c_str());
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return wrong == 0;
}

TEST(ExtractorPool, ConcurrentDocumentsGetTheirOwnText) {
  EXPECT_EXIT(std::_Exit(concurrent_documents_get_their_own_text() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Shared between the test and the workers (mapped before the service forks
// them): where the stand-in parser below meets the test.
struct Meeting {
  std::atomic<int> arrived{0};        // "meet" documents that reached a worker
  std::atomic<int> held{0};           // "hold" documents waiting for the gate
  std::atomic<bool> gate_open{false};
  std::atomic<bool> hanging{false};   // the "hang" document reached its worker
};
Meeting* meeting = nullptr;

void map_meeting() {
  void* memory = ::mmap(nullptr, sizeof(Meeting), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) std::abort();
  meeting = new (memory) Meeting();
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Answers "<document> by <worker's pid>". "meet R" returns only once
// kPoolWorkers documents of round R (and the rounds before) reached their
// workers, so a round completes only with every worker of the pool parsing
// at once; "hold" waits for the test to open the gate; "crash" and "hang"
// end or keep their worker.
std::string pool_parser(std::string_view document, std::string_view) {
  if (document.rfind("meet ", 0) == 0) {
    const int round = std::atoi(std::string(document.substr(5)).c_str());
    meeting->arrived.fetch_add(1);
    while (meeting->arrived.load() < round * kPoolWorkers) pause_briefly();
  } else if (document.rfind("hold", 0) == 0) {
    meeting->held.fetch_add(1);
    while (!meeting->gate_open.load()) pause_briefly();
  } else if (document == "crash") {
    std::abort();
  } else if (document == "hang") {
    meeting->hanging.store(true);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  return std::string(document) + " by " + std::to_string(::getpid());
}

// The worker's pid in a pool_parser answer for `document`; -1 when the
// answer is another document's or none.
pid_t answering_worker(const std::string& answer, const std::string& document) {
  const std::string prefix = document + " by ";
  if (answer.rfind(prefix, 0) != 0) return -1;
  return static_cast<pid_t>(std::atoi(answer.c_str() + prefix.size()));
}

// One round of kPoolWorkers "meet" documents at once: the pids of the
// workers that parsed them, fewer than kPoolWorkers when a document failed.
std::set<pid_t> meet_round(int round) {
  std::vector<std::string> answers(kPoolWorkers);
  std::vector<std::thread> threads;
  const std::string document = "meet " + std::to_string(round);
  for (int i = 0; i < kPoolWorkers; ++i) {
    threads.emplace_back([&, i] { answers[i] = extract_text_isolated(document, "pdf", "meet.pdf"); });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<pid_t> workers;
  for (const std::string& answer : answers) {
    pid_t pid = answering_worker(answer, document);
    if (pid > 0) workers.insert(pid);
  }
  return workers;
}

std::size_t shared_count(const std::set<pid_t>& a, const std::set<pid_t>& b) {
  std::size_t shared = 0;
  for (pid_t pid : a) shared += b.count(pid);
  return shared;
}

// After one document failed: its ERROR line is the only one, and the next
// round meets the whole pool with exactly one worker new.
bool logged_once_and_one_replaced(const testing::LogCapture& log, const std::string& line,
                                  const std::set<pid_t>& before) {
  bool ok = true;
  if (!log.contains(line) || log.text().find("ERROR") != log.text().rfind("ERROR")) ok = fails("log: " + log.text());
  const std::set<pid_t> after = meet_round(2);
  if (after.size() != kPoolWorkers) ok = fails("second round met " + std::to_string(after.size()) + " workers");
  if (shared_count(before, after) != kPoolWorkers - 1) ok = fails("not exactly one worker replaced");
  return ok;
}

// A document crashes its worker while the other workers hold documents of
// their own: only it fails, the others answer from the workers they had,
// and the pool is whole again afterwards with only that worker new.
bool crash_fails_only_its_own_document() {
  testing::LogCapture log;
  map_meeting();
  start_extractor_service({pool_parser, std::chrono::seconds(20), true, kPoolWorkers});
  const std::set<pid_t> before = meet_round(1);
  if (before.size() != kPoolWorkers) return fails("first round met " + std::to_string(before.size()) + " workers");

  std::vector<std::string> held(kPoolWorkers - 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPoolWorkers - 1; ++i) {
    threads.emplace_back([&, i] {
      held[i] = extract_text_isolated("hold " + std::to_string(i), "docx", "hold.docx");
    });
  }
  while (meeting->held.load() < kPoolWorkers - 1) pause_briefly();
  const std::string crashed = extract_text_isolated("crash", "pptx", "crash.pptx");
  meeting->gate_open.store(true);
  for (std::thread& thread : threads) thread.join();

  bool ok = true;
  if (!crashed.empty()) ok = fails("crash gave " + crashed);
  for (int i = 0; i < kPoolWorkers - 1; ++i) {
    if (before.count(answering_worker(held[i], "hold " + std::to_string(i))) == 0) {
      ok = fails("held document " + std::to_string(i) + " got '" + held[i] + "'");
    }
  }
  return logged_once_and_one_replaced(log, "ERROR Text extraction failed for crash.pptx: crashed the extractor\n",
                                      before) && ok;
}

TEST(ExtractorPool, CrashingWorkerFailsOnlyItsDocumentAndIsReplacedAlone) {
  EXPECT_EXIT(std::_Exit(crash_fails_only_its_own_document() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A document hangs its worker past the time limit while another thread
// keeps extracting on the other workers: only it fails, and the pool is
// whole again afterwards with only that worker new.
bool hang_fails_only_its_own_document() {
  testing::LogCapture log;
  map_meeting();
  start_extractor_service({pool_parser, std::chrono::milliseconds(1500), true, kPoolWorkers});
  const std::set<pid_t> before = meet_round(1);
  if (before.size() != kPoolWorkers) return fails("first round met " + std::to_string(before.size()) + " workers");

  std::atomic<bool> hang_answered{false};
  std::string hung;
  std::thread hanging([&] {
    hung = extract_text_isolated("hang", "xlsx", "hang.xlsx");
    hang_answered.store(true);
  });
  while (!meeting->hanging.load()) pause_briefly();
  // Documents on the other workers while the hanging one is parsed.
  int during = 0, wrong = 0;
  for (int i = 0; !hang_answered.load(); ++i) {
    const std::string document = "quick " + std::to_string(i);
    const pid_t worker = answering_worker(extract_text_isolated(document, "pdf", "quick.pdf"), document);
    wrong += before.count(worker) == 0;
    during += !hang_answered.load();
  }
  hanging.join();

  bool ok = true;
  if (!hung.empty()) ok = fails("hang gave " + hung);
  if (wrong > 0) ok = fails(std::to_string(wrong) + " documents failed beside the hanging one");
  if (during == 0) ok = fails("no document was answered while one hung");
  return logged_once_and_one_replaced(log, "ERROR Text extraction failed for hang.xlsx: took too long\n", before) &&
         ok;
}

TEST(ExtractorPool, HangingWorkerFailsOnlyItsDocumentAndIsReplacedAlone) {
  EXPECT_EXIT(std::_Exit(hang_fails_only_its_own_document() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norrith
