// Builds the entries of a refresh and hands them to their writer in the
// order they were submitted, while the text of documents is extracted on a
// pool of threads, one per extractor worker: the walk and the database
// writes go on during the slow part, and documents are parsed side by side.
#pragma once

#include "index/entry.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norrith {

class EntryPipeline {
 public:
  // Called on the submitting thread only, in submission order.
  using Writer = std::function<void(const FileEntry& entry, const std::string& meta_modified)>;

  // Called on the submitting thread before it waits for an entry still being
  // built, so that the writer can let go of what it holds (its write lock).
  using BeforeWait = std::function<void()>;

  explicit EntryPipeline(Writer writer, BeforeWait before_wait = {});
  ~EntryPipeline();  // drops what was not written and stops the threads
  EntryPipeline(const EntryPipeline&) = delete;
  EntryPipeline& operator=(const EntryPipeline&) = delete;

  // Builds the entry (on the pool when it extracts text) and writes every
  // entry that is ready and has no unwritten one before it. Waits when too
  // many entries are held back. Whatever the writer throws passes through.
  void submit(EntrySource source);

  // Writes everything still held back.
  void finish();

 private:
  struct Slot {
    EntrySource source;
    FileEntry entry;
    std::string meta_modified;
    bool ready = false;  // guarded by `mutex_`
  };

  void start_threads();
  void work();
  // Writes the ready slots at the front; waits until at most `held` remain.
  void write_ready(std::size_t held);

  Writer writer_;
  BeforeWait before_wait_;
  std::deque<std::unique_ptr<Slot>> order_;  // the submitting thread's alone
  std::mutex mutex_;
  std::condition_variable job_added_;
  std::condition_variable job_done_;
  std::deque<Slot*> jobs_;  // guarded by `mutex_`
  bool stopping_ = false;   // guarded by `mutex_`
  std::vector<std::thread> threads_;
};

}  // namespace norrith
