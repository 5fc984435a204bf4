// The isolated extractor survives documents that crash or hang its worker.
#include "index/extractor_service.h"
#include "index/extractor_answer.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

}  // namespace
}  // namespace norrith
