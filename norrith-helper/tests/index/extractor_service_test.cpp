// The isolated extractor survives documents that crash or hang its worker.
#include "index/extractor_service.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace norrith {
namespace {

// Stands in for a parser: crashes, hangs or answers depending on the path.
std::string fake_parser(const std::string& path, std::string_view extension) {
  if (path == "crash.pdf") std::abort();
  if (path == "hang.docx") std::this_thread::sleep_for(std::chrono::seconds(60));
  if (path == "hog.xlsx") {
    std::string huge;
    for (;;) huge.append(1 << 20, 'x');  // dies at the memory limit (or is timed out)
  }
  return "text of " + path + " as " + std::string(extension);
}

bool isolated_extraction_survives() {
  testing::LogCapture log;
  start_extractor_service({fake_parser, std::chrono::milliseconds(1500)});
  bool ok = extract_text_isolated("a.pdf", "pdf") == "text of a.pdf as pdf";
  ok = ok && extract_text_isolated("crash.pdf", "pdf").empty();
  ok = ok && log.contains("ERROR Text extraction failed for crash.pdf: crashed the extractor\n");
  ok = ok && extract_text_isolated("b.pptx", "pptx") == "text of b.pptx as pptx";  // a fresh worker
  ok = ok && extract_text_isolated("hang.docx", "docx").empty();
  ok = ok && log.contains("ERROR Text extraction failed for hang.docx: took too long\n");
  ok = ok && extract_text_isolated("hog.xlsx", "xlsx").empty();
  ok = ok && extract_text_isolated("c.xlsx", "xlsx") == "text of c.xlsx as xlsx";
  // Plain text is our own code and stays in this process.
  ok = ok && extract_text_isolated("/no/such/file.txt", "txt").empty();
  return ok;
}

TEST(ExtractorService, SurvivesCrashingHangingAndGreedyDocuments) {
  // The service forks and stays for the process's life: run it in a child.
  EXPECT_EXIT(std::_Exit(isolated_extraction_survives() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norrith
