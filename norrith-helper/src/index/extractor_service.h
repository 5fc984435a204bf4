// Text extraction of untrusted documents in an isolated process. Office and
// PDF parsers are third-party code with a long history of crash bugs: a
// document that crashes them, loops or eats memory must cost one empty
// keyword list, never the helper. A single-threaded supervisor process is
// forked at start-up, before any thread exists; it keeps a pool of workers,
// one per core, each parsing one document at a time with a memory limit of
// its own, and forks a fresh one in place of a worker that dies or overruns
// its time limit while the others go on, and for a document of another
// account than the worker's documents so far.
#pragma once

#include "index/extractor_options.h"
#include "index/extractor_sandbox.h"
#include "index/readers/ocr.h"
#include "index/readers/reader.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace norrith {

// Workers in the pool by default: one per core, at least one, at most 8.
std::size_t default_extractor_workers();

// The production options: `extract_in_worker` prepared by
// `prepare_extraction`, 30 seconds per document; recognition as `ocr` says.
ExtractorOptions default_extractor_options(const OcrSettings& ocr = {});

// Forks the supervisor. Call once, before any thread is started. Without it
// documents are extracted in this process.
void start_extractor_service(const ExtractorOptions& options = default_extractor_options());

// The same; with `options.ocr.enabled` it waits until the supervisor has
// loaded the recognition engine (the helper's only load of it) and sets
// `ocr_error` when it could not ("" when it did, or when no supervisor
// started). Recognition is then off.
void start_extractor_service(const ExtractorOptions& options, std::string& ocr_error);

// What the started service's workers may open (available_worker_files()
// without the service).
WorkerFiles extractor_worker_files();

// How many documents are parsed at once: the running pool's size, or
// default_extractor_workers() without the service. Threads that feed the
// service need no more than this.
std::size_t extractor_workers();

// The text of the document (its bytes, at most 10 MiB) as `extract_document`
// gives it. Documents of the third-party formats go to an isolated worker;
// a document that crashes or overruns it gives "" and one Error log line
// naming it by `name` (its path, for the log only). `account` names whose
// storage the document comes from (any text that differs between
// accounts): a worker process never parses documents of two accounts, so
// one taken over by a document cannot hand what it read to another
// account's index. Thread-safe: each calling thread has a worker to itself
// while it waits (it waits for one when all are taken; one that last served
// the same account is preferred), so up to extractor_workers() documents
// are parsed at once and each caller gets its own document's text.
DocumentText extract_document_isolated(std::string_view document, std::string_view extension, std::string_view name,
                                       std::string_view account, std::size_t max_text_bytes);

// Only the keyword part of that text.
std::string extract_text_isolated(std::string_view document, std::string_view extension, std::string_view name,
                                  std::string_view account);

// How a recognition request ended.
enum class OcrStatus { Done, Failed, Unavailable };

struct OcrAnswer {
  OcrStatus status = OcrStatus::Unavailable;
  OcrOutcome outcome;
};

// The recognised text of a scan (an image, or a PDF's image-only pages), by
// an isolated worker of `account` like extract_text_isolated. Each page
// skipped for its size or time gives one Warn line naming `name` and the
// page, pages past the bound one Warn line; a document that crashes or
// overruns its worker gives Failed and one Error line. Unavailable when
// the engine is not loaded (ocr off, or its languages missing) or the
// extractor is gone. Without the service, recognised in this process.
OcrAnswer recognise_isolated(std::string_view document, std::string_view extension, std::string_view name,
                             std::string_view account);

// The same for the background queue, on the service's worker kept for it
// beyond the pool (started with `ocr.enabled`), which runs in the idle
// scheduling class: started only once no thread holds a worker of the
// pool, waiting for that as long as it takes. Unavailable, at once, when
// `stop` is set meanwhile. One caller at a time. Without the service, as
// recognise_isolated.
OcrAnswer recognise_in_background(std::string_view document, std::string_view extension, std::string_view name,
                                  std::string_view account, const std::atomic<bool>& stop);

}  // namespace norrith
