// The result file of a sync, `sync_files_added.json`, written as it is
// produced: the added entries are copied out of their statements and their
// JSON form is written on a second thread while the caller steps on; the
// text goes out in large writes into a file beside the target, renamed over
// it at the end, so that a reader never sees a half-written file and a crash
// never leaves a truncated one. Both are made in the index folder through its
// descriptor; the temporary is created anew (O_EXCL, O_NOFOLLOW, mode 0600),
// so a link planted in its place is replaced, never written through.
// Failures to write are ignored.
#pragma once

#include "index/entry_json.h"
#include "index/entry_row.h"
#include "json.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace norrith {

// Calls its argument with each path of a list, in order: a list given
// without being held (the deleted paths are views into the request).
using PathVisitor = std::function<void(std::string_view path)>;
using PathList = std::function<void(const PathVisitor&)>;

class SyncResultFile {
 public:
  // The file `name` in the open folder `folder_fd` (which must stay open until
  // `finish`), entries with "locks" (the incremental run) or without (the
  // full listing).
  SyncResultFile(int folder_fd, std::string name, bool with_locks);
  ~SyncResultFile();  // without `finish`, the old file stays as it was
  SyncResultFile(const SyncResultFile&) = delete;
  SyncResultFile& operator=(const SyncResultFile&) = delete;

  // Adds the row to the "added" array.
  void add_entry(const EntryRow& row);
  std::size_t added() const { return added_; }

  // Writes the "deleted" array (of strings) and puts the file in place.
  void finish(const PathList& deleted);

 private:
  void hand_over();
  void format_batches();
  void format(const CopiedRows& rows);
  void flush();
  void stop_thread();

  int folder_fd_;
  std::string name_;
  bool with_locks_;
  std::size_t added_ = 0;
  CopiedRows filling_;  // the caller's
  CopiedRows handed_;   // guarded by `mutex_`
  bool batch_ready_ = false;
  bool closing_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread formatter_;
  CopiedRows working_;  // the formatter's
  std::size_t formatted_ = 0;
  std::string text_;  // output not yet written; the formatter's while it runs
  std::string temporary_;
  int fd_ = -1;
  bool write_ok_ = true;
};

}  // namespace norrith
