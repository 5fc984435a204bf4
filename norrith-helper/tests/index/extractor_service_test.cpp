// The isolated extractor survives documents that crash or hang its worker.
#include "index/extractor_service.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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

}  // namespace
}  // namespace norrith
