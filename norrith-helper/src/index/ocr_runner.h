// Background recognition of scans: one thread that takes the waiting marks
// of each account's index (index/ocr_queue) and has their files recognised
// on the extractor's background worker, which runs only on idle cores and
// starts a document only while the pool is quiet. Entries are written by the
// refresh and the watcher at once with what the fast readers give; the
// recognised words are added to them afterwards, only while the file and its
// entry are still the ones the recognition read. Started by main.cpp with
// `ocr = on`.
#pragma once

#include "config.h"
#include "index/extractor_service.h"
#include "json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norrith {

// One account whose queue is looked at.
struct OcrAccount {
  std::string account;       // the account name, for the log, the workers and the hub
  std::string storage_root;  // its `account.web` folder; the index lives in the folder above's indexdir
};

// Told of each entry whose recognised words were stored (its file entry
// object as read back), on the queue's thread.
using OcrAnnounce = std::function<void(const std::string& account, const std::string& path, Json entry)>;

// What recognises one document; recognise_in_background in production.
using OcrRecognise = std::function<OcrAnswer(std::string_view document, std::string_view extension,
                                             std::string_view name, std::string_view account)>;

// The progress lines "OCR <account>: N pages done, M waiting", at most one
// per interval while an account has work, and one when its queue is empty.
class OcrProgress {
 public:
  explicit OcrProgress(std::chrono::steady_clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}
  void started(const std::string& account, int64_t waiting);
  void document_done(const std::string& account, uint32_t pages, int64_t waiting);
  void drained(const std::string& account);
  uint64_t pages_done(const std::string& account) const;

 private:
  struct Account {
    uint64_t pages = 0;
    std::chrono::steady_clock::time_point next_line;
    bool worked = false;  // a document was recognised since the last drained line
  };
  void line(const std::string& account, const Account& state, int64_t waiting) const;

  std::chrono::steady_clock::duration interval_;
  std::map<std::string, Account> accounts_;
};

enum class OcrDrain {
  Drained,      // no mark waits any more (or the account has no usable index)
  Stopped,      // `stop` was set
  Unavailable,  // recognition is not available (engine not loaded, extractor gone)
};

// Recognises every waiting mark of the account's index, in path order, and
// settles each: words stored (and `announce` told) when the file and its
// entry are still those read, the mark held when a page was skipped, the
// recognition failed, or the file on disk no longer matches its entry (the
// refresh or the watcher writes the entry anew and so marks it again), and
// left alone when the entry was written anew meanwhile. No connection to the
// index is held while a document is recognised.
OcrDrain drain_ocr_queue(const Config& config, const OcrAccount& account, const OcrRecognise& recognise,
                         const OcrAnnounce& announce, const std::atomic<bool>& stop, OcrProgress& progress);

// Starts the queue's thread for these accounts: it drains each account's
// queue, then looks again every few seconds at the accounts whose index
// files changed. Once only.
void start_ocr_queue(const Config& config, std::vector<OcrAccount> accounts, OcrAnnounce announce);

// Adds an account whose index a request made fresh, so that its scans are
// recognised too when no watcher lists it (no served domains). Nothing when
// the queue is not running; an account already served is left as it is.
void serve_ocr_account(OcrAccount account);

// Stops the thread: waits (up to `bound`) for a write it is making, never
// for a document being recognised, whose mark stays for the next start.
void stop_ocr_queue(std::chrono::steady_clock::duration bound);

}  // namespace norrith
