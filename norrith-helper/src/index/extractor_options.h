// What the isolated extractor is started with: shared by the helper's side
// (index/extractor_service) and the supervisor process it forks
// (index/extractor_supervisor).
#pragma once

#include "index/extractor_sandbox.h"
#include "index/readers/ocr.h"
#include "index/readers/reader.h"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace norrith {

// Takes the document's bytes: the worker opens nothing by path. Gives the
// whole text up to the bound past its keyword part.
using ExtractFunction = DocumentText (*)(std::string_view document, std::string_view extension,
                                         std::size_t max_text_bytes);

struct ExtractorOptions {
  ExtractFunction extract = nullptr;       // what the worker runs per document
  std::chrono::milliseconds time_limit{};  // per document, of the worker's CPU time (four times that on the clock)
  bool confined = true;                    // index/extractor_sandbox; off only to measure its cost
  std::size_t workers = 0;                 // the pool's size; 0: default_extractor_workers()
  WorkerFiles files = available_worker_files();  // what a confined worker may open
  // Run once in the supervisor before its first worker: what every worker
  // would otherwise load from disk for itself, inside its confinement.
  void (*prepare)() = nullptr;
  // Recognition of scans: with `ocr.enabled`, the engine is loaded in the
  // supervisor before its first worker, and a recognition request may take
  // `ocr.page_time` of CPU per page of its bound (and one page more) before
  // its worker is ended.
  OcrSettings ocr{};
};

// The CPU time a recognition request may take in its worker.
inline std::chrono::milliseconds ocr_request_time_limit(const OcrSettings& settings) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(settings.page_time) * (settings.max_pages + 1);
}

}  // namespace norrith
