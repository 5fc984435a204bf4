// Sync result file: one batch of copied rows in hand-over at a time, so the
// caller copies the next batch while the formatter writes the last one.
#include "commands/sync_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace norrith {

namespace {

constexpr std::size_t kBatchRows = 512;
constexpr std::size_t kFlushSize = std::size_t{1} << 20;
// The entries carry access keys.
constexpr mode_t kFileMode = 0600;

}  // namespace

SyncResultFile::SyncResultFile(int folder_fd, std::string name, bool with_locks)
    : folder_fd_(folder_fd), name_(std::move(name)), with_locks_(with_locks), temporary_(name_ + ".tmp") {
  // A stale temporary (or anything planted under its name) goes first.
  ::unlinkat(folder_fd_, temporary_.c_str(), 0);
  fd_ = ::openat(folder_fd_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  // The text reaches 1 MiB before it is flushed; the extra quarter leaves room for the entry that
  // takes it over.
  text_.reserve(kFlushSize + kFlushSize / 4);
  text_.append("{\"added\":[");
}

SyncResultFile::~SyncResultFile() {
  stop_thread();
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlinkat(folder_fd_, temporary_.c_str(), 0);
  }
}

void SyncResultFile::add_entry(const EntryRow& row) {
  filling_.add(row);
  ++added_;
  if (filling_.size() >= kBatchRows) hand_over();
}

void SyncResultFile::hand_over() {
  if (!formatter_.joinable()) formatter_ = std::thread(&SyncResultFile::format_batches, this);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Until the formatter has taken the previous batch, the swap would bring its unwritten rows
    // back into filling_, where the clear below would lose them.
    changed_.wait(lock, [&] { return !batch_ready_; });
    std::swap(filling_, handed_);
    batch_ready_ = true;
  }
  changed_.notify_all();
  filling_.clear();
}

void SyncResultFile::format_batches() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return batch_ready_ || closing_; });
    // Readiness is tested before closing, so a batch handed over just before the stop is still
    // written.
    if (!batch_ready_) return;  // closing, and everything handed over is written
    std::swap(handed_, working_);
    batch_ready_ = false;
    lock.unlock();
    changed_.notify_all();
    format(working_);
    working_.clear();
    lock.lock();
  }
}

void SyncResultFile::format(const CopiedRows& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The count runs on across batches, so a comma also separates the last entry of one batch from
    // the first of the next.
    if (formatted_++ > 0) text_.push_back(',');
    rows.append_entry_json(i, with_locks_, text_);
    if (text_.size() >= kFlushSize) flush();
  }
}

void SyncResultFile::flush() {
  std::size_t written = 0;
  while (write_ok_ && fd_ >= 0 && written < text_.size()) {
    ssize_t n = ::write(fd_, text_.data() + written, text_.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_ok_ = false;
    } else {
      written += static_cast<std::size_t>(n);
    }
  }
  // After a failed write the text is still dropped, which keeps memory bounded; write_ok_ stays
  // false and finish() then discards the temporary.
  text_.clear();
}

void SyncResultFile::stop_thread() {
  if (!formatter_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex: otherwise the formatter could miss the notification between testing its
    // condition and going to sleep, and the join would never return.
    closing_ = true;
  }
  changed_.notify_all();
  formatter_.join();
}

void SyncResultFile::finish(const PathList& deleted) {
  // With 600 rows, 512 have been handed over and the remaining 88 follow here; with 300, the
  // thread never started and they are formatted below on the caller's thread.
  if (formatter_.joinable() && filling_.size() > 0) hand_over();
  // The join hands text_ back to the caller, which appends to it from here on.
  stop_thread();
  format(filling_);  // a listing too short to have started the formatter
  filling_.clear();

  text_.append("],\"deleted\":[");
  bool first = true;
  deleted([&](std::string_view path) {
    if (!first) text_.push_back(',');
    first = false;
    append_json_string(path, text_);
    if (text_.size() >= kFlushSize) flush();
  });
  text_.append("]}");
  flush();
  if (fd_ < 0) return;
  bool complete = write_ok_;
  if (::close(fd_) != 0) complete = false;
  fd_ = -1;
  if (!complete || ::renameat(folder_fd_, temporary_.c_str(), folder_fd_, name_.c_str()) != 0) {
    ::unlinkat(folder_fd_, temporary_.c_str(), 0);
  }
}

}  // namespace norrith
