// Entry point: prepares configuration, log and base directory, starts the
// live watcher when configured, then serves the line protocol for good.
#include "commands/dispatch.h"
#include "config.h"
#include "fs_util.h"
#include "index/extractor_service.h"
#include "index/indexer.h"
#include "index/store.h"
#include "index/ocr_runner.h"
#include "line_protocol.h"
#include "log.h"
#include "paths.h"
#include "platform.h"
#include "text.h"
#include "watcher/supervisor.h"
#include "watcher/watch_loop.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kVersion = "1.0.0";
constexpr const char* kPublisher = "Norrith Labs";
constexpr const char* kWebSite = "https://norrith.example";
// The watch thread finishes the window in hand within this, even a large one.
constexpr std::chrono::seconds kWatchStopBound{5};
// Background recognition finishes the write in hand within this; a document
// being recognised is not waited for.
constexpr std::chrono::seconds kOcrStopBound{5};

// The directory of the running executable, else the working directory, else ".".
std::string program_directory(const std::string& executable) {
  std::string directory = norrith::parent_directory(executable);
  if (!directory.empty()) return directory;
  std::string cwd = norrith::current_directory();
  return cwd.empty() ? "." : cwd;
}

// Where the configuration may live. The server's fixed Windows location is
// an absolute path only there: elsewhere it is a relative name, and a file
// of that name in the working directory would set the base directory and
// the hub's address.
std::vector<std::string> configuration_candidates(const std::string& program_dir) {
  std::vector<std::string> candidates{norrith::join_path(program_dir, "norrith-helper.cfg")};
#ifdef _WIN32
  candidates.push_back("C:\\Velmora Files\\Helpers\\norrith-helper\\norrith-helper.cfg");
#endif
  return candidates;
}

// Recognition of the scans every served account's index marks, in the
// background; with the watcher on, each entry that gained words is
// published to the hub like a change.
void start_background_ocr(const norrith::Config& config, const std::string& program_dir,
                          const std::shared_ptr<norrith::PendingMap>& published) {
  using namespace norrith;
  std::vector<OcrAccount> accounts;
  for (WatchRoot& root : discover_watch_roots(config, program_dir)) {
    accounts.push_back({std::move(root.account), std::move(root.root)});
  }
  OcrAnnounce announce;
  if (published) {
    announce = [published](const std::string& account, const std::string& path, Json entry) {
      std::lock_guard<std::mutex> lock(published->mutex);
      PendingChanges& changes = published->accounts[account];
      changes.deletes.erase(path);
      changes.upserts.insert_or_assign(path, std::move(entry));
    };
  }
  start_ocr_queue(config, std::move(accounts), std::move(announce));
}

}  // namespace

int main() {
  using namespace norrith;
  silence_standard_error();
  ignore_broken_pipe_signal();
  // The configuration first: the extractor's workers load the recognition
  // engine when it asks for one. Reading it starts no thread.
  Config config = default_config();
  const std::string executable = executable_path();
  const std::string program_dir = program_directory(executable);
  load_config_file(config, configuration_candidates(program_dir));
  if (config.get("basedir").empty()) config.set("basedir", find_base_dir(executable));
  OcrSettings ocr = ocr_settings_from(config);
  // Forks: must come before any thread. With `ocr = on` the supervisor loads
  // the recognition engine (once, for all its workers) and says whether its
  // languages were found.
  std::string ocr_error;
  start_extractor_service(default_extractor_options(ocr), ocr_error);
  if (!ocr_error.empty()) ocr.enabled = false;
  hold_termination_signal();  // before any thread: only the protocol loop ends on it

  log_open(join_path(program_dir, "norrith.log"), config.get_int("loglevel", 3));
  log_write(std::string("ovrel Norrith Helper v") + kVersion + " \xE2\x80\x94 " + kPublisher + " (" +
                kWebSite + ")",
            LogLevel::Info);
  log_write("basedir: " + config.get("basedir"), LogLevel::Info);
  if (extractor_worker_files() == WorkerFiles::None) {
    log_write("Text extraction: Landlock unavailable, so extractor workers open no files; PDF text that needs "
              "poppler's data files (CJK fonts not embedded) is lost",
              LogLevel::Warn);
  }
  if (!ocr_error.empty()) log_write("OCR off: " + ocr_error, LogLevel::Error);
  if (ocr.enabled) log_write("OCR on: languages " + ocr.languages, LogLevel::Info);
  log_write("[Watcher] init: liveindex=" + config.get("liveindex"), LogLevel::Info);
  // Every kept connection is closed before the end, the last one to an index
  // folding its write-ahead log in: `files.db` alone then holds the whole
  // index, for whoever copies it. Made before the watcher, which writes
  // through it.
  IndexStore store;
  std::shared_ptr<WatchStop> watcher;
  std::shared_ptr<PendingMap> published;
  std::shared_ptr<WatchSync> watch_sync;
  if (to_lower(config.get("liveindex")) == "off") {
    log_write("[Watcher] disabled by config (liveindex=off)", LogLevel::Info);
  } else if (!(watcher = start_watcher(config, program_dir, store, &published, &watch_sync))) {
    log_write("[Watcher] watcher disabled \xE2\x80\x94 falling back to pull-only", LogLevel::Info);
  }
  if (ocr.enabled) start_background_ocr(config, program_dir, published);

  store.set_watch_sync(watch_sync.get());
  Dispatcher dispatch = [&store](const Config& settings, std::string& payload, const TextOutput& out) {
    dispatch_request(store, settings, payload, out);
  };
  KeptBetweenRequests kept{[&store] { return store.keeps_until_idle(); }, [&store] { store.let_go_kept(); }};
  serve(config, dispatch, kept, [&watcher, &store, &ocr] {
    if (ocr.enabled) stop_ocr_queue(kOcrStopBound);
    if (watcher) watcher->request_and_wait(kWatchStopBound);
    stop_index_successors();
    store.let_go_kept();
  });
}
