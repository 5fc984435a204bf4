// Background recognition of scans: the queue's thread and the draining of
// one account's queue.
#include "index/ocr_runner.h"

#include "beneath.h"
#include "fs_util.h"
#include "index/db.h"
#include "index/entry.h"
#include "index/ocr_queue.h"
#include "index/readers/ocr.h"
#include "log.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace norrith {

namespace {

using Clock = std::chrono::steady_clock;

// Marks read per statement: the connection is closed while each one is
// recognised, so a batch only saves statements.
constexpr std::size_t kMarksPerRead = 32;
// Documents above this are not read by any reader (see index/extract.h).
constexpr int64_t kMaxScanBytes = 10485760;
// How often the thread looks for accounts whose index files changed.
constexpr std::chrono::seconds kLookAgain{5};

// A file as read for recognition: what identifies its content.
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;

  bool operator==(const FileVersion&) const = default;
};

FileVersion version_of(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), static_cast<int64_t>(info.st_size),
          static_cast<int64_t>(info.st_mtim.tv_sec), static_cast<int64_t>(info.st_mtim.tv_nsec)};
}

// Opens the regular file at `path` below the root (links under the root's
// rule); -1 for anything else.
int open_regular(const StorageRoot& storage, std::string_view path, struct stat& info) {
  const int fd = open_beneath(storage.fd(), path, O_RDONLY | O_NONBLOCK | O_NOCTTY, storage.rule());
  if (fd < 0) return -1;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The file's bytes and version; nothing when it cannot be read whole or is
// larger than any reader takes.
std::optional<FileVersion> read_scan(const StorageRoot& storage, std::string_view path, std::string& bytes) {
  struct stat info;
  const int fd = open_regular(storage, path, info);
  if (fd < 0) return std::nullopt;
  std::optional<FileVersion> version;
  if (info.st_size > 0 && info.st_size <= kMaxScanBytes) {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == bytes.size()) version = version_of(info);
  }
  ::close(fd);
  return version;
}

std::optional<FileVersion> current_version(const StorageRoot& storage, std::string_view path) {
  struct stat info;
  const int fd = open_regular(storage, path, info);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return version_of(info);
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void OcrProgress::line(const std::string& account, const Account& state, int64_t waiting) const {
  log_write("OCR " + account + ": " + std::to_string(state.pages) + " pages done, " + std::to_string(waiting) + " waiting",
            LogLevel::Info);
}

void OcrProgress::started(const std::string& account, int64_t /*waiting*/) {
  Account& state = accounts_[account];
  if (!state.worked) state.next_line = Clock::now() + interval_;
}

void OcrProgress::document_done(const std::string& account, uint32_t pages, int64_t waiting) {
  Account& state = accounts_[account];
  state.pages += pages;
  state.worked = true;
  const Clock::time_point now = Clock::now();
  // The last document's line is the drained one, said once.
  if (waiting == 0 || now < state.next_line) return;
  state.next_line = now + interval_;
  line(account, state, waiting);
}

void OcrProgress::drained(const std::string& account) {
  auto found = accounts_.find(account);
  if (found == accounts_.end() || !found->second.worked) return;
  found->second.worked = false;
  line(account, found->second, 0);
}

uint64_t OcrProgress::pages_done(const std::string& account) const {
  auto found = accounts_.find(account);
  return found == accounts_.end() ? 0 : found->second.pages;
}

namespace {

enum class MarkOutcome { Next, Stopped, Unavailable };

class AccountDrain {
 public:
  AccountDrain(const Config& config, const OcrAccount& account, const OcrRecognise& recognise,
               const OcrAnnounce& announce, const std::atomic<bool>& stop, OcrProgress& progress)
      : config_(config),
        account_(account),
        recognise_(recognise),
        announce_(announce),
        stop_(stop),
        progress_(progress),
        indexed_(config),
        storage_(account.storage_root, link_rule_from_setting(config.get("follow_links"))) {}

  OcrDrain run() {
    index_ = open_account_db(config_, parent_directory(account_.storage_root), IndexOpening::Existing);
    // No index yet, or one the refresh has not brought to this version (no
    // queue, or no whole-document words): nothing to do until it has.
    if (!index_.db || !storage_.is_open() || !has_document_text(index_.db.get())) return OcrDrain::Drained;
    std::optional<int64_t> waiting = count_waiting_ocr(index_.db.get());
    if (!waiting || *waiting == 0) return OcrDrain::Drained;
    waiting_ = *waiting;
    connection_ = std::move(index_.db);
    progress_.started(account_.account, waiting_);
    std::string after;
    for (;;) {
      if (!connect()) return OcrDrain::Drained;
      std::vector<OcrMark> marks;
      if (!waiting_ocr_marks(connection_.get(), after, kMarksPerRead, marks) || marks.empty()) break;
      for (const OcrMark& mark : marks) {
        after = mark.path;
        const MarkOutcome outcome = recognise_mark(mark);
        if (outcome == MarkOutcome::Stopped) return OcrDrain::Stopped;
        if (outcome == MarkOutcome::Unavailable) return OcrDrain::Unavailable;
      }
    }
    progress_.drained(account_.account);
    return OcrDrain::Drained;
  }

 private:
  bool connect() {
    if (!connection_) connection_ = open_another_connection(index_);
    return connection_ != nullptr;
  }

  void settle(const OcrMark& mark, std::string_view text, OcrSettle how, uint32_t pages) {
    if (!connect()) return;
    sqlite3* db = connection_.get();
    if (finish_ocr_mark(db, mark, text, how) != OcrWrite::Written) return;
    waiting_ = std::max<int64_t>(0, waiting_ - 1);
    progress_.document_done(account_.account, pages, waiting_);
    if (text.empty() || !announce_) return;
    if (std::optional<Json> entry = stored_entry_object(db, mark.path)) {
      announce_(account_.account, mark.path, std::move(*entry));
    }
  }

  MarkOutcome recognise_mark(const OcrMark& mark) {
    if (stop_.load()) return MarkOutcome::Stopped;
    const std::string extension = file_extension(last_component(mark.path));
    // A PDF when `indexed_extensions` leaves PDFs out (images have no
    // reader of their own: `ocr = on` alone asks for them). A folder named
    // like a scan is settled once its file cannot be read below.
    if (!is_ocr_format(extension) || (!is_ocr_image_format(extension) && !indexed_.contains(extension))) {
      settle(mark, {}, OcrSettle::Done, 0);
      return MarkOutcome::Next;
    }
    std::optional<StoredFileStamp> stored = waiting_mark_stamp(connection_.get(), mark);
    if (!stored) return MarkOutcome::Next;  // written anew or removed since it was listed
    std::string bytes;
    const std::optional<FileVersion> read = read_scan(storage_, mark.path, bytes);
    // A file that is no longer what its entry says waits for its new entry,
    // which marks it again; so does a folder, or a file no reader takes.
    if (!read || read->size != stored->size || format_file_time(read->modified_seconds) != stored->date_modified) {
      settle(mark, {}, OcrSettle::Hold, 0);
      return MarkOutcome::Next;
    }
    connection_.reset();  // nothing held while the document is recognised
    const std::string name = join_path(account_.storage_root, mark.path);
    OcrAnswer answer = recognise_(bytes, extension, name, account_.account);
    bytes = std::string();
    if (stop_.load()) return MarkOutcome::Stopped;
    if (answer.status == OcrStatus::Unavailable) return MarkOutcome::Unavailable;
    if (answer.status == OcrStatus::Failed) {
      settle(mark, {}, OcrSettle::Hold, 0);
      return MarkOutcome::Next;
    }
    // Changed while it was recognised: its words are not stored.
    if (current_version(storage_, mark.path) != read) {
      settle(mark, {}, OcrSettle::Hold, 0);
      return MarkOutcome::Next;
    }
    const OcrOutcome& outcome = answer.outcome;
    const bool skipped = !outcome.skipped.empty() || outcome.pages_beyond > 0;
    settle(mark, outcome.text, skipped ? OcrSettle::Hold : OcrSettle::Done, outcome.pages_read);
    return MarkOutcome::Next;
  }

  const Config& config_;
  const OcrAccount& account_;
  const OcrRecognise& recognise_;
  const OcrAnnounce& announce_;
  const std::atomic<bool>& stop_;
  OcrProgress& progress_;
  IndexedExtensions indexed_;
  StorageRoot storage_;
  AccountIndex index_;
  Connection connection_;
  int64_t waiting_ = 0;
};

}  // namespace

OcrDrain drain_ocr_queue(const Config& config, const OcrAccount& account, const OcrRecognise& recognise,
                         const OcrAnnounce& announce, const std::atomic<bool>& stop, OcrProgress& progress) {
  return AccountDrain(config, account, recognise, announce, stop, progress).run();
}

namespace {

// The index files' sizes and times: an account whose queue was found empty
// is looked at again only once they changed.
struct IndexFilesState {
  int64_t values[4] = {-1, -1, -1, -1};
  bool operator==(const IndexFilesState&) const = default;
};

IndexFilesState index_files_state(const std::string& database_path) {
  IndexFilesState state;
  struct stat info;
  if (::stat(database_path.c_str(), &info) == 0) {
    state.values[0] = info.st_size;
    state.values[1] = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
  }
  if (::stat((database_path + "-wal").c_str(), &info) == 0) {
    state.values[2] = info.st_size;
    state.values[3] = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
  }
  return state;
}

struct QueueThread {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> stop{false};
  bool writing = false;  // between recognitions: the thread holds the index
  bool running = false;
  std::vector<OcrAccount> arrived;  // served since the thread last looked
  std::set<std::string> served;     // every account's name the thread serves or will
};

QueueThread& queue_thread() {
  static QueueThread* shared = new QueueThread;  // outlives the detached thread
  return *shared;
}

void run_queue(const Config& config, std::vector<OcrAccount> accounts, const OcrAnnounce& announce) {
  QueueThread& q = queue_thread();
  OcrProgress progress;
  std::vector<std::optional<IndexFilesState>> drained_at(accounts.size());
  std::vector<std::string> database_paths(accounts.size());
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    database_paths[i] = index_database_path(config, accounts[i].account);
  }
  // Holds `writing` except while a document is recognised: a stop waits for
  // a write in hand, never for a recognition.
  const OcrRecognise recognise = [&q](std::string_view document, std::string_view extension, std::string_view name,
                                      std::string_view account) {
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      q.writing = false;
    }
    q.changed.notify_all();
    OcrAnswer answer = recognise_in_background(document, extension, name, account, q.stop);
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.stop.load()) answer.status = OcrStatus::Unavailable;
    else q.writing = true;
    return answer;
  };
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      for (OcrAccount& account : q.arrived) {
        database_paths.push_back(index_database_path(config, account.account));
        drained_at.emplace_back();
        accounts.push_back(std::move(account));
      }
      q.arrived.clear();
    }
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      {
        std::lock_guard<std::mutex> lock(q.mutex);
        if (q.stop.load()) break;
        q.writing = true;
      }
      const IndexFilesState before = index_files_state(database_paths[i]);
      OcrDrain drain = OcrDrain::Drained;
      if (drained_at[i] != before) {
        drain = drain_ocr_queue(config, accounts[i], recognise, announce, q.stop, progress);
        // The state from before: a mark written while the queue was read
        // changed the files since, and so does the drain's own writing, so
        // an account that had work is looked at once more.
        drained_at[i] = drain == OcrDrain::Drained ? std::optional(before) : std::nullopt;
      }
      {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.writing = false;
      }
      q.changed.notify_all();
      if (q.stop.load()) break;
      if (drain == OcrDrain::Unavailable) {
        log_write("OCR stopped: recognition is no longer available", LogLevel::Error);
        std::lock_guard<std::mutex> lock(q.mutex);
        q.running = false;
        q.changed.notify_all();
        return;
      }
    }
    std::unique_lock<std::mutex> lock(q.mutex);
    if (q.changed.wait_for(lock, kLookAgain, [&q] { return q.stop.load(); })) {
      q.running = false;
      q.changed.notify_all();
      return;
    }
  }
}

}  // namespace

void serve_ocr_account(OcrAccount account) {
  QueueThread& q = queue_thread();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (!q.running || !q.served.insert(account.account).second) return;
    q.arrived.push_back(std::move(account));
  }
  q.changed.notify_all();
}

void start_ocr_queue(const Config& config, std::vector<OcrAccount> accounts, OcrAnnounce announce) {
  QueueThread& q = queue_thread();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.running) return;
    q.running = true;
    for (const OcrAccount& account : accounts) q.served.insert(account.account);
  }
  std::thread([config, accounts = std::move(accounts), announce = std::move(announce)] {
    name_this_thread("norrith-ocr");
    try {
      run_queue(config, accounts, announce);
    } catch (...) {
      // A failure ends background recognition alone; what waits stays marked.
      QueueThread& q = queue_thread();
      std::lock_guard<std::mutex> lock(q.mutex);
      q.running = false;
      q.writing = false;
      q.changed.notify_all();
    }
  }).detach();
}

void stop_ocr_queue(std::chrono::steady_clock::duration bound) {
  QueueThread& q = queue_thread();
  std::unique_lock<std::mutex> lock(q.mutex);
  q.stop.store(true);
  q.changed.notify_all();
  q.changed.wait_for(lock, bound, [&q] { return !q.running || !q.writing; });
}

}  // namespace norrith
