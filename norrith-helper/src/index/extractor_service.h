// Text extraction of untrusted documents in an isolated process. Office and
// PDF parsers are third-party code with a long history of crash bugs: a
// document that crashes them, loops or eats memory must cost one empty
// keyword list, never the helper. A single-threaded supervisor process is
// forked at start-up, before any thread exists; it forks the worker that
// parses documents, with a memory limit, and forks a fresh one whenever the
// worker dies or overruns its time limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace norrith {

// Takes the document's bytes: the worker opens nothing by path.
using ExtractFunction = std::string (*)(std::string_view document, std::string_view extension);

struct ExtractorOptions {
  ExtractFunction extract;                  // what the worker runs per document
  std::chrono::milliseconds time_limit;    // per document
  bool confined = true;                    // index/extractor_sandbox; off only to measure its cost
};

// The production options: `extract_text`, 30 seconds per document.
ExtractorOptions default_extractor_options();

// Forks the supervisor. Call once, before any thread is started. Without it
// documents are extracted in this process.
void start_extractor_service(const ExtractorOptions& options = default_extractor_options());

// The text of the document (its bytes, at most 10 MiB) as `extract_text`
// gives it. Documents of the third-party formats go to the isolated worker;
// a document that crashes or overruns it gives "" and one Error log line
// naming it by `name` (its path, for the log only).
std::string extract_text_isolated(std::string_view document, std::string_view extension, std::string_view name);

}  // namespace norrith
