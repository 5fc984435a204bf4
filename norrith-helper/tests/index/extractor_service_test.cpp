// The isolated extractor survives documents that crash or hang its worker.
#include "index/extractor_service.h"
#include "index/extract.h"
#include "index/extractor_answer.h"
#include "index/test_files.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <new>
#include <set>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace norrith {
namespace {

// A parser that gives a text of its own as its whole text and keyword part.
template <std::string (*parse)(std::string_view, std::string_view)>
DocumentText as_document(std::string_view document, std::string_view extension, std::size_t) {
  return DocumentText::of(parse(document, extension));
}

bool fails(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return false;
}

// Whose storage the documents come from.
constexpr std::string_view kAlice = "/storage/alice.macnt/account.web";
constexpr std::string_view kBob = "/storage/bob.macnt/account.web";

// Stands in for a parser: crashes, hangs or answers depending on the
// document's bytes, which it receives in place of a path.
std::string fake_parser(std::string_view document, std::string_view extension) {
  if (document == "crash") std::abort();
  if (document == "hang") std::this_thread::sleep_for(std::chrono::seconds(60));
  if (document == "spin") {
    volatile unsigned long n = 0;
    for (;;) {
      n = n + 1;
    }
  }
  // Waits, as a worker on a busy machine waits for a core, past the limit
  // on the clock (1.5 s) but within its CPU time.
  if (document == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  if (document == "hog") {
    std::string huge;
    for (;;) huge.append(1 << 20, 'x');  // dies at the memory limit (or is timed out)
  }
  return "text of " + std::string(document) + " as " + std::string(extension);
}

bool isolated_extraction_survives() {
  testing::LogCapture log;
  start_extractor_service({as_document<fake_parser>, std::chrono::milliseconds(1500)});
  bool ok = extract_text_isolated("a", "pdf", "a.pdf", kAlice) == "text of a as pdf";
  ok = ok && extract_text_isolated("crash", "pdf", "crash.pdf", kAlice).empty();
  ok = ok && log.contains("ERROR Text extraction failed for crash.pdf: crashed the extractor\n");
  ok = ok && extract_text_isolated("b", "pptx", "b.pptx", kAlice) == "text of b as pptx";  // a fresh worker
  ok = ok && extract_text_isolated("hang", "docx", "hang.docx", kAlice).empty();
  ok = ok && log.contains("ERROR Text extraction failed for hang.docx: took too long\n");
  ok = ok && extract_text_isolated("spin", "docx", "spin.docx", kAlice).empty();
  ok = ok && log.contains("ERROR Text extraction failed for spin.docx: took too long\n");
  ok = ok && extract_text_isolated("slow", "docx", "slow.docx", kAlice) == "text of slow as docx";
  ok = ok && extract_text_isolated("hog", "xlsx", "hog.xlsx", kAlice).empty();
  ok = ok && extract_text_isolated("c", "xlsx", "c.xlsx", kAlice) == "text of c as xlsx";
  // A document of several mebibytes crosses both sockets whole.
  const std::string large(std::size_t{9} << 20, 'z');
  ok = ok && extract_text_isolated(large, "pdf", "large.pdf", kAlice) == "text of " + large + " as pdf";
  // Plain text is our own code and stays in this process.
  ok = ok && extract_text_isolated("plain words", "txt", "notes.txt", kAlice) == "plain words";
  return ok;
}

TEST(ExtractorService, SurvivesCrashingHangingAndGreedyDocuments) {
  // The service forks and stays for the process's life: run it in a child.
  EXPECT_EXIT(std::_Exit(isolated_extraction_survives() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Where the stand-in parser below tries to write, and a file of this machine
// it must not read (another account's sync state, say), made by the test.
const char* const kEscapeFile = "/tmp/norrith-sandbox-escape";
std::string secret_file;

// What one attempt from inside the worker gave: "ok" or the errno's name.
std::string outcome(int result) {
  if (result >= 0) return "ok";
  if (errno == EPERM) return "EPERM";
  if (errno == EACCES) return "EACCES";
  return std::strerror(errno);
}

// Opens a folder and lists it: "ok" when it has entries.
std::string listing(const char* folder) {
  DIR* listed = ::opendir(folder);
  if (listed == nullptr) return outcome(-1);
  int entries = 0;
  errno = 0;
  while (::readdir(listed) != nullptr) ++entries;
  std::string result = errno != 0 ? outcome(-1) : entries > 2 ? "ok" : "empty";
  ::closedir(listed);
  return result;
}

std::string opening(const char* path, int flags) {
  int fd = ::open(path, flags, 0600);
  std::string result = outcome(fd);
  if (fd >= 0) ::close(fd);
  return result;
}

// Stands in for a parser taken over by its document: it tries to write a
// file, reach the network, run a program, start a process, read files
// beyond its libraries' data, change another process's limits and have the
// kernel signal another process.
std::string escaping_parser(std::string_view document, std::string_view) {
  if (document == "big") return std::string(kMaxAnswerText + 100, 'w');
  if (document != "escape") return "text of " + std::string(document);
  std::string report;
  report += "write " + opening(kEscapeFile, O_WRONLY | O_CREAT | O_TRUNC);
  report += " append " + opening("/etc/hostname", O_WRONLY | O_APPEND);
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
  // Files: reading beneath the libraries' data folders (poppler lists and
  // reads its CMaps while it parses), nothing else.
  report += " secret " + opening(secret_file.c_str(), O_RDONLY);
  report += " proc " + opening("/proc/self/status", O_RDONLY);
  report += " cmaps " + listing("/usr/share/poppler/cMap");
  report += " cmap " + opening("/usr/share/poppler/cMap/Adobe-Japan1/UniJIS-UCS2-H", O_RDONLY);
  report += " tmpfile " + opening("/usr/share/poppler", O_TMPFILE | O_RDWR);
  // Limits: its own only.
  struct rlimit limit{};
  report += " own-limit " + outcome(::prlimit(0, RLIMIT_NOFILE, nullptr, &limit));
  struct rlimit lowered{1, 1};
  report += " other-limit " + outcome(::prlimit(::getppid(), RLIMIT_NOFILE, &lowered, nullptr));
  // Signals on a descriptor's events: none to any process.
  const int fd = STDIN_FILENO;
  const int flags = ::fcntl(fd, F_GETFL);
  report += " getfl " + outcome(flags);
  report += " nonblock " + outcome(::fcntl(fd, F_SETFL, flags | O_NONBLOCK));
  report += " async " + outcome(::fcntl(fd, F_SETFL, flags | O_ASYNC));
  report += " setown " + outcome(::fcntl(fd, F_SETOWN, ::getppid()));
  struct f_owner_ex owner{F_OWNER_PID, ::getppid()};
  report += " setown-ex " + outcome(::fcntl(fd, F_SETOWN_EX, &owner));
  report += " setsig " + outcome(::fcntl(fd, F_SETSIG, SIGKILL));
  return report;
}

bool sandboxed_worker_refuses_escapes(WorkerFiles files, const std::string& expected) {
  testing::LogCapture log;
  ::unlink(kEscapeFile);
  char folder[] = "/tmp/norrith-secret-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return false;
  secret_file = std::string(folder) + "/sync_files_added.json";
  if (int fd = ::open(secret_file.c_str(), O_WRONLY | O_CREAT, 0644); fd >= 0) {
    ::close(fd);
  } else {
    return false;
  }
  ExtractorOptions options{as_document<escaping_parser>, std::chrono::milliseconds(5000), true};
  options.files = files;
  start_extractor_service(options);
  std::string report = extract_text_isolated("escape", "pdf", "escape.pdf", kAlice);
  bool ok = report == expected;
  if (!ok) std::fprintf(stderr, "worker reported: %s\n", report.c_str());
  ok = ok && ::access(kEscapeFile, F_OK) != 0;
  ::unlink(secret_file.c_str());
  ::rmdir(folder);
  // The supervisor carries on, with the same worker.
  ok = ok && extract_text_isolated("next", "docx", "next.docx", kAlice) == "text of next";
  // A text over the cap keeps its first 64 MiB, with a warning, not a crash.
  std::string big = extract_text_isolated("big", "pptx", "big.pptx", kAlice);
  ok = ok && big.size() == kMaxAnswerText && big.find_first_not_of('w') == std::string::npos;
  ok = ok && log.contains("WARN Text of big.pptx cut at 64 MiB\n") && !log.contains("crashed the extractor");
  if (!ok) std::fprintf(stderr, "log: %s\n", log.text().c_str());
  return ok;
}

const std::string kRefusedAlways =
    "write EPERM append EPERM socket EPERM connect EPERM exec EPERM fork EPERM";
const std::string kOwnLimitsAndSignals =
    " own-limit ok other-limit EPERM getfl ok nonblock ok async EPERM setown EPERM setown-ex EPERM setsig EPERM";

TEST(ExtractorSandbox, ConfinesTheWorkerToReadingItsLibrariesData) {
  if (available_worker_files() != WorkerFiles::DataFolders) GTEST_SKIP() << "no Landlock on this kernel";
  const std::string expected = kRefusedAlways +
                               " secret EACCES proc EACCES cmaps ok cmap ok tmpfile EPERM" + kOwnLimitsAndSignals;
  EXPECT_EXIT(std::_Exit(sandboxed_worker_refuses_escapes(WorkerFiles::DataFolders, expected) ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

// Where Landlock is missing, a worker opens nothing at all.
TEST(ExtractorSandbox, WithoutLandlockTheWorkerOpensNothing) {
  const std::string expected = kRefusedAlways +
                               " secret EPERM proc EPERM cmaps EPERM cmap EPERM tmpfile EPERM" + kOwnLimitsAndSignals;
  EXPECT_EXIT(std::_Exit(sandboxed_worker_refuses_escapes(WorkerFiles::None, expected) ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

// A PDF whose Japanese text is set in a font that is not embedded, through
// a predefined CMap of the Adobe-Japan1 collection: its text needs poppler's
// CMap and CID-to-Unicode files. Written here, one word a line.
std::string japanese_pdf(const std::vector<std::string>& utf16_words) {
  std::string content = "BT /F1 24 Tf 20 150 Td";
  for (std::size_t i = 0; i < utf16_words.size(); ++i) {
    content += (i > 0 ? " 0 -40 Td <" : " <") + utf16_words[i] + "> Tj";
  }
  content += " ET";
  const std::vector<std::string> objects = {
      "<</Type/Catalog/Pages 2 0 R>>",
      "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]/Resources<</Font<</F1 4 0 R>>>>/Contents 5 0 R>>",
      "<</Type/Font/Subtype/Type0/BaseFont/Ryumin-Light-UniJIS-UCS2-H/Encoding/UniJIS-UCS2-H"
      "/DescendantFonts[6 0 R]>>",
      "<</Length " + std::to_string(content.size()) + ">>\nstream\n" + content + "\nendstream",
      "<</Type/Font/Subtype/CIDFontType0/BaseFont/Ryumin-Light"
      "/CIDSystemInfo<</Registry(Adobe)/Ordering(Japan1)/Supplement 2>>/FontDescriptor 7 0 R>>",
      "<</Type/FontDescriptor/FontName/Ryumin-Light/Flags 4/FontBBox[0 -200 1000 900]/ItalicAngle 0"
      "/Ascent 900/Descent -200/CapHeight 700/StemV 80>>",
  };
  return test::pdf_of_objects(objects);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The real extractor in the confined worker: a Japanese PDF gives its words
// (poppler reads its CMaps inside the sandbox), and the sample PDFs give
// the same text as in this process.
bool confined_poppler_reads_its_data() {
  ExtractorOptions options = default_extractor_options();
  options.workers = 1;
  start_extractor_service(options);
  bool ok = true;
  // 日本語, 東京, 検索
  const std::string japanese =
      extract_text_isolated(japanese_pdf({"65E5672C8A9E", "67714EAC", "691C7D22"}), "pdf", "ja.pdf", kAlice);
  for (const char* word : {"日本語", "東京", "検索"}) {
    if (japanese.find(word) == std::string::npos) ok = fails(std::string("no ") + word + " in '" + japanese + "'");
  }
  for (const char* name : {"greek-messages.pdf", "license-gpl3.pdf"}) {
    const std::string document = file_bytes(std::string(NORRITH_CORPUS_DIR) + "/" + name);
    const std::string confined = extract_text_isolated(document, "pdf", name, kAlice);
    if (confined.empty() || confined != extract_text(document, "pdf")) ok = fails(std::string("text of ") + name);
  }
  return ok;
}

TEST(ExtractorSandbox, PopplerReadsItsDataInsideTheSandbox) {
  if (available_worker_files() != WorkerFiles::DataFolders) GTEST_SKIP() << "no Landlock on this kernel";
  // In a process of its own: one forked from this one would inherit
  // poppler's tables if an earlier test had loaded them here.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(confined_poppler_reads_its_data() ? 0 : 1), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// ---------------------------------------------------------------------------
// The pool: several workers at once.

// More workers than this machine may have cores: the pool's size is what
// the options say.
constexpr int kPoolWorkers = 3;

// Twice as many threads as workers each extract documents of their own, all
// different, some of several mebibytes and some plain text, at the same
// time as the others: every answer must be its own document's text.
bool concurrent_documents_get_their_own_text() {
  start_extractor_service({as_document<fake_parser>, std::chrono::seconds(20), true, kPoolWorkers});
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
        if (extract_text_isolated(document, extension, document.substr(0, 20), kAlice) != expected) {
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
    threads.emplace_back([&, i] { answers[i] = extract_text_isolated(document, "pdf", "meet.pdf", kAlice); });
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
  start_extractor_service({as_document<pool_parser>, std::chrono::seconds(20), true, kPoolWorkers});
  const std::set<pid_t> before = meet_round(1);
  if (before.size() != kPoolWorkers) return fails("first round met " + std::to_string(before.size()) + " workers");

  std::vector<std::string> held(kPoolWorkers - 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPoolWorkers - 1; ++i) {
    threads.emplace_back([&, i] {
      held[i] = extract_text_isolated("hold " + std::to_string(i), "docx", "hold.docx", kAlice);
    });
  }
  while (meeting->held.load() < kPoolWorkers - 1) pause_briefly();
  const std::string crashed = extract_text_isolated("crash", "pptx", "crash.pptx", kAlice);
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
  start_extractor_service({as_document<pool_parser>, std::chrono::milliseconds(1500), true, kPoolWorkers});
  const std::set<pid_t> before = meet_round(1);
  if (before.size() != kPoolWorkers) return fails("first round met " + std::to_string(before.size()) + " workers");

  std::atomic<bool> hang_answered{false};
  std::string hung;
  std::thread hanging([&] {
    hung = extract_text_isolated("hang", "xlsx", "hang.xlsx", kAlice);
    hang_answered.store(true);
  });
  while (!meeting->hanging.load()) pause_briefly();
  // Documents on the other workers while the hanging one is parsed.
  int during = 0, wrong = 0;
  // The hanging document's channel is free again a moment before its thread
  // says so: a quick document may take it, and with it the one new worker.
  std::set<pid_t> fresh;
  for (int i = 0; !hang_answered.load(); ++i) {
    const std::string document = "quick " + std::to_string(i);
    const pid_t worker = answering_worker(extract_text_isolated(document, "pdf", "quick.pdf", kAlice), document);
    wrong += worker < 0;
    if (worker >= 0 && before.count(worker) == 0) fresh.insert(worker);
    during += !hang_answered.load();
  }
  hanging.join();

  bool ok = true;
  if (!hung.empty()) ok = fails("hang gave " + hung);
  if (wrong > 0) ok = fails(std::to_string(wrong) + " documents failed beside the hanging one");
  if (fresh.size() > 1) ok = fails(std::to_string(fresh.size()) + " new workers beside the hanging one");
  if (during == 0) ok = fails("no document was answered while one hung");
  return logged_once_and_one_replaced(log, "ERROR Text extraction failed for hang.xlsx: took too long\n", before) &&
         ok;
}

TEST(ExtractorPool, HangingWorkerFailsOnlyItsDocumentAndIsReplacedAlone) {
  EXPECT_EXIT(std::_Exit(hang_fails_only_its_own_document() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Accounts: a worker never holds documents of two accounts.

// Stands in for a parser taken over by its documents: it keeps each one and
// answers with the one it kept before, as a leaking parser could.
std::string keeping_parser(std::string_view document, std::string_view) {
  static std::string kept;  // this worker process's
  std::string answer = std::string(document) + " after [" + kept + "] by " + std::to_string(::getpid());
  kept = document;
  return answer;
}

// "<document> after [<kept>] by <pid>" taken apart.
struct Kept {
  std::string kept;
  pid_t worker = -1;
};
Kept kept_of(const std::string& answer, const std::string& document) {
  const std::string prefix = document + " after [";
  const std::size_t close = answer.find("] by ");
  if (answer.rfind(prefix, 0) != 0 || close == std::string::npos) return {};
  return {answer.substr(prefix.size(), close - prefix.size()), static_cast<pid_t>(std::atoi(answer.c_str() + close + 5))};
}

// One worker: documents of one account in a row share it; a document of
// another account gets a fresh worker that holds nothing of the one before.
bool one_worker_serves_one_account_at_a_time() {
  start_extractor_service({as_document<keeping_parser>, std::chrono::seconds(20), true, 1});
  struct Step {
    const char* document;
    std::string_view account;
    const char* kept;   // what the worker may have kept from before
    bool same_worker;   // as the step before
  };
  const Step steps[] = {
      {"alice 1", kAlice, "", false},   {"alice 2", kAlice, "alice 1", true}, {"bob 1", kBob, "", false},
      {"bob 2", kBob, "bob 1", true},   {"alice 3", kAlice, "", false},
  };
  bool ok = true;
  pid_t before = -1;
  for (const Step& step : steps) {
    const Kept got = kept_of(extract_text_isolated(step.document, "pdf", "doc.pdf", step.account), step.document);
    if (got.worker <= 0 || got.kept != step.kept || (got.worker == before) != step.same_worker) {
      ok = fails(std::string(step.document) + ": kept [" + got.kept + "], worker " + std::to_string(got.worker) +
                 " after " + std::to_string(before));
    }
    before = got.worker;
  }
  return ok;
}

TEST(ExtractorAccounts, AnotherAccountsDocumentGetsAFreshWorker) {
  EXPECT_EXIT(std::_Exit(one_worker_serves_one_account_at_a_time() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The whole pool, with threads of two accounts at once: whatever a worker
// kept is always of the account of the document it parses.
bool pool_never_mixes_accounts() {
  start_extractor_service({as_document<keeping_parser>, std::chrono::seconds(20), true, kPoolWorkers});
  constexpr int kThreads = 2 * kPoolWorkers;
  constexpr int kPerThread = 40;
  std::atomic<int> mixed{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool alice = t % 2 == 0;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string document = (alice ? "alice " : "bob ") + std::to_string(t) + "-" + std::to_string(i);
        const Kept got = kept_of(extract_text_isolated(document, "docx", "doc.docx", alice ? kAlice : kBob), document);
        if (got.worker <= 0) ++failed;
        if (!got.kept.empty() && got.kept.rfind(alice ? "alice " : "bob ", 0) != 0) ++mixed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failed > 0) return fails(std::to_string(failed) + " documents failed");
  if (mixed > 0) return fails(std::to_string(mixed) + " documents parsed after another account's");
  return true;
}

TEST(ExtractorAccounts, PoolNeverGivesAWorkerTwoAccountsDocuments) {
  EXPECT_EXIT(std::_Exit(pool_never_mixes_accounts() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norrith
