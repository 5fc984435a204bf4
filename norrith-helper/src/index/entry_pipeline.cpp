// Entry pipeline: slots in submission order, a job queue for the pool, one
// mutex for both.
#include "index/entry_pipeline.h"

#include "index/extractor_service.h"

#include <algorithm>

namespace norrith {

namespace {

// One thread per extractor worker: a thread mostly waits for its document's
// worker, so fewer would leave workers idle and more would only queue for
// them. Plain-text files and keywords are worked on by the same threads, on
// cores that the workers leave free meanwhile. At least two, so that on one
// core a plain-text file or a document's keywords can be worked on while
// another document waits for the worker.
constexpr std::size_t kMinThreads = 2;

// Entries held back behind one whose text is still being extracted: enough
// for the walk to carry on while the workers get through a run of documents
// (each wait also ends the writer's transaction); about 1 KB an entry.
constexpr std::size_t kHeldEntries = 16384;

}  // namespace

EntryPipeline::EntryPipeline(Writer writer, BeforeWait before_wait)
    : writer_(std::move(writer)), before_wait_(std::move(before_wait)) {}

EntryPipeline::~EntryPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  job_added_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void EntryPipeline::submit(EntrySource source) {
  const bool slow = entry_extracts_text(source);
  if (!slow && order_.empty()) {
    // The common case: nothing held back, so no slot and no lock.
    std::string meta_modified;
    FileEntry entry = build_entry(source, meta_modified);
    writer_(entry, meta_modified);
    return;
  }
  auto slot = std::make_unique<Slot>();
  Slot* raw = slot.get();
  if (slow) {
    raw->source = std::move(source);
    if (threads_.empty()) start_threads();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      order_.push_back(std::move(slot));
      jobs_.push_back(raw);
    }
    job_added_.notify_one();
  } else {
    raw->entry = build_entry(source, raw->meta_modified);
    std::lock_guard<std::mutex> lock(mutex_);
    raw->ready = true;
    order_.push_back(std::move(slot));
  }
  write_ready(kHeldEntries);
}

void EntryPipeline::finish() { write_ready(0); }

void EntryPipeline::start_threads() {
  const std::size_t threads = std::max(kMinThreads, extractor_workers());
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back(&EntryPipeline::work, this);
}

void EntryPipeline::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    job_added_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Slot* slot = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    std::string meta_modified;
    FileEntry entry = build_entry(slot->source, meta_modified);
    lock.lock();
    slot->entry = std::move(entry);
    slot->meta_modified = std::move(meta_modified);
    slot->ready = true;
    job_done_.notify_all();
  }
}

void EntryPipeline::write_ready(std::size_t held) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!order_.empty() && order_.front()->ready) {
      std::unique_ptr<Slot> slot = std::move(order_.front());
      order_.pop_front();
      // The pool never touches a ready slot again: write it unlocked.
      lock.unlock();
      writer_(slot->entry, slot->meta_modified);
      lock.lock();
    }
    if (order_.size() <= held) return;
    if (before_wait_) {
      lock.unlock();
      before_wait_();
      lock.lock();
      if (order_.front()->ready) continue;
    }
    job_done_.wait(lock);
  }
}

}  // namespace norrith
