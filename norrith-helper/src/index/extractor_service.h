// Text extraction of untrusted documents in an isolated process. Office and
// PDF parsers are third-party code with a long history of crash bugs: a
// document that crashes them, loops or eats memory must cost one empty
// keyword list, never the helper. A single-threaded supervisor process is
// forked at start-up, before any thread exists; it keeps a pool of workers,
// one per core, each parsing one document at a time with a memory limit of
// its own, and forks a fresh one in place of a worker that dies or overruns
// its time limit while the others go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace norrith {

// Takes the document's bytes: the worker opens nothing by path.
using ExtractFunction = std::string (*)(std::string_view document, std::string_view extension);

struct ExtractorOptions {
  ExtractFunction extract;                  // what the worker runs per document
  std::chrono::milliseconds time_limit;    // per document
  bool confined = true;                    // index/extractor_sandbox; off only to measure its cost
  std::size_t workers = 0;                 // the pool's size; 0: default_extractor_workers()
};

// Workers in the pool by default: one per core, at least one, at most 8.
std::size_t default_extractor_workers();

// The production options: `extract_text`, 30 seconds per document.
ExtractorOptions default_extractor_options();

// Forks the supervisor. Call once, before any thread is started. Without it
// documents are extracted in this process.
void start_extractor_service(const ExtractorOptions& options = default_extractor_options());

// How many documents are parsed at once: the running pool's size, or
// default_extractor_workers() without the service. Threads that feed the
// service need no more than this.
std::size_t extractor_workers();

// The text of the document (its bytes, at most 10 MiB) as `extract_text`
// gives it. Documents of the third-party formats go to an isolated worker;
// a document that crashes or overruns it gives "" and one Error log line
// naming it by `name` (its path, for the log only). Thread-safe: each
// calling thread has a worker to itself while it waits (it waits for one
// when all are taken), so up to extractor_workers() documents are parsed at
// once and each caller gets its own document's text.
std::string extract_text_isolated(std::string_view document, std::string_view extension, std::string_view name);

}  // namespace norrith
