// Tree scan: one listing per folder and one statx per entry and per sidecar,
// on the scanning threads; the taker only waits when it is ahead of them.
#include "index/tree_scan.h"

#include "index/skip_rules.h"
#include "path_parts.h"
#include "text.h"
#include "utf7.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace norrith {

namespace {

// Entries scanned ahead and not yet taken: past the first bound the threads
// scan what the taker needs next, past the second nobody scans ahead. A
// scanned entry costs about 150 bytes: a few megabytes keep two threads
// apart while the stamps load, without holding a large part of the tree.
constexpr std::size_t kEntriesAheadFar = 16 * 1024;
constexpr std::size_t kEntriesAheadMost = 32 * 1024;

// More threads than this only queue on the same directory locks and disk.
constexpr int kMaxScanThreads = 8;

constexpr std::string_view kSidecarSuffix = ".meta";

// A listing name that may become an entry, before its metadata is read.
struct Candidate {
  std::string_view name;
  std::size_t decoded_offset = 0;
  std::size_t decoded_length = 0;
  bool decoded_apart = false;
};

// Per-thread scratch space, reused from folder to folder.
struct Scratch {
  std::vector<std::string_view> sidecar_owners;  // names followed by ".meta", sorted
  std::vector<Candidate> candidates;
  std::string path;
};

thread_local Scratch scratch;

std::size_t entry_count(const ScannedFolder& folder) { return folder.folders.size() + folder.files.size(); }

bool walked_above(const ScannedFolder& folder, std::pair<uint64_t, uint64_t> identity,
                  const std::vector<std::pair<uint64_t, uint64_t>>& outside) {
  for (const ScannedFolder* above = &folder; above != nullptr; above = above->parent) {
    if (above->identity == identity) return true;
  }
  return std::ranges::find(outside, identity) != outside.end();
}

// Takes `folder` out of the queue. It lies near one end or the other (the
// taker's next, or the start of a thread's subtree), so both ends are
// searched at once.
void unqueue(std::deque<ScannedFolder*>& queue, ScannedFolder* folder) {
  const std::size_t size = queue.size();
  for (std::size_t i = 0; i < size; ++i) {
    if (queue[size - 1 - i] == folder) {
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(size - 1 - i));
      return;
    }
    if (queue[i] == folder) {
      queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

}  // namespace

int scan_threads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMaxScanThreads) - 1;
}

TreeScan::TreeScan(Options options, std::pair<uint64_t, uint64_t> root_identity) : options_(std::move(options)) {
  root_ = std::make_unique<ScannedFolder>();
  root_->identity = root_identity;
  root_->raw_path = options_.root_path;
  root_->depth = options_.root_depth;
  queue_.push_back(root_.get());
  for (int i = 0; i < options_.threads; ++i) threads_.emplace_back([this] { work(); });
}

TreeScan::~TreeScan() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

ScannedFolder& TreeScan::take_root() { return take_folder(*root_); }

ScannedFolder& TreeScan::take(ScannedSubfolder& subfolder) { return take_folder(*subfolder.folder); }

ScannedFolder& TreeScan::take_folder(ScannedFolder& folder) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (folder.state == ScannedFolder::State::kDone) break;
    // Needed now and not started: scanning it here beats any hand-over. Being
    // scanned by a thread: scan what comes next meanwhile rather than sleep.
    ScannedFolder* next = nullptr;
    if (folder.state == ScannedFolder::State::kQueued) {
      next = &folder;
      unqueue(queue_, &folder);
    } else if (!queue_.empty() && entries_ahead_ < kEntriesAheadMost) {
      next = queue_.back();
      queue_.pop_back();
    } else {
      folder_done_.wait(lock);
      continue;
    }
    next->state = ScannedFolder::State::kScanning;
    lock.unlock();
    scan(*next);
    lock.lock();
    if (next != &folder) {
      // Scanned ahead like a thread's folder: it counts against the bounds.
      next->counted_ahead = true;
      entries_ahead_ += entry_count(*next);
    }
    scanned(*next, false);
    folder_done_.notify_all();
  }
  folder.held = true;
  if (folder.counted_ahead) {
    folder.counted_ahead = false;
    const std::size_t before = entries_ahead_;
    entries_ahead_ -= entry_count(folder);
    if (before >= kEntriesAheadMost && entries_ahead_ < kEntriesAheadMost) work_ready_.notify_all();
  }
  return folder;
}

void TreeScan::release(ScannedSubfolder& subfolder) {
  if (!subfolder.folder) return;
  std::unique_lock<std::mutex> lock(mutex_);
  drop(std::move(subfolder.folder), lock);
}

void TreeScan::drop(std::unique_ptr<ScannedFolder> folder, std::unique_lock<std::mutex>& lock) {
  // Only a caller that stopped early drops folders it never took: those may
  // still be queued or being scanned.
  folder_done_.wait(lock, [&] { return folder->state != ScannedFolder::State::kScanning; });
  if (folder->state == ScannedFolder::State::kQueued) unqueue(queue_, folder.get());
  if (folder->counted_ahead) {
    entries_ahead_ -= entry_count(*folder);
    work_ready_.notify_all();
  }
  for (ScannedSubfolder& below : folder->folders) {
    if (below.folder) drop(std::move(below.folder), lock);
  }
  folder->handle = DirectoryHandle();
  spare_.push_back(std::move(folder));
}

std::unique_ptr<ScannedFolder> TreeScan::new_folder() {
  if (spare_.empty()) return std::make_unique<ScannedFolder>();
  std::unique_ptr<ScannedFolder> folder = std::move(spare_.back());
  spare_.pop_back();
  folder->parent = nullptr;
  folder->raw_path.clear();
  folder->was_opened = false;
  folder->open_error = 0;
  folder->listed = false;
  folder->names.clear();
  folder->decoded.clear();
  folder->folders.clear();
  folder->files.clear();
  folder->unreadable.clear();
  folder->links_not_followed = 0;
  folder->links_met = 0;
  folder->links_unseen.clear();
  folder->state = ScannedFolder::State::kQueued;
  folder->counted_ahead = false;
  folder->held = false;
  folder->unopened_children = 0;
  return folder;
}

void TreeScan::close_if_unneeded(ScannedFolder& folder) {
  if (folder.parent != nullptr && folder.unopened_children == 0 && !folder.held &&
      folder.state == ScannedFolder::State::kDone) {
    folder.handle = DirectoryHandle();
  }
}

void TreeScan::scanned(ScannedFolder& folder, bool far) {
  folder.state = ScannedFolder::State::kDone;
  if (ScannedFolder* parent = folder.parent) {
    --parent->unopened_children;
    close_if_unneeded(*parent);
  }
  // The subfolders go in walk order: at the far end the first of them is
  // taken next (the thread walks on into it), at the near end it is the
  // taker's next.
  std::size_t queued = 0;
  for (auto it = folder.folders.rbegin(); it != folder.folders.rend(); ++it) {
    if (it->walk != ScannedSubfolder::Walk::kEntered) continue;
    std::unique_ptr<ScannedFolder> child = new_folder();
    child->parent = &folder;
    child->raw_path = folder.raw_path;
    if (!child->raw_path.empty()) child->raw_path.push_back('/');
    child->raw_path.append(it->entry.name);
    child->name = it->entry.name;
    child->is_link = it->entry.is_link;
    child->identity = {it->entry.meta.device, it->entry.meta.inode};
    child->depth = folder.depth + 1;
    ++queued;
    it->folder = std::move(child);
  }
  for (auto it = folder.folders.rbegin(); it != folder.folders.rend(); ++it) {
    if (!it->folder) continue;
    if (far) {
      queue_.push_front(it->folder.get());
    } else {
      queue_.push_back(it->folder.get());
    }
  }
  folder.unopened_children = queued;
  close_if_unneeded(folder);
  if (queued > 0 && !threads_.empty()) work_ready_.notify_one();
}

void TreeScan::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || (!queue_.empty() && entries_ahead_ < kEntriesAheadMost); });
    if (stopping_) return;
    const bool far = entries_ahead_ < kEntriesAheadFar;
    ScannedFolder* folder;
    if (far) {
      folder = queue_.front();
      queue_.pop_front();
    } else {
      folder = queue_.back();
      queue_.pop_back();
    }
    folder->state = ScannedFolder::State::kScanning;
    lock.unlock();
    scan(*folder);
    lock.lock();
    folder->counted_ahead = true;
    entries_ahead_ += entry_count(*folder);
    scanned(*folder, far);
    folder_done_.notify_all();
  }
}

// Sorts the folder's listing into its folders and files, each in listing
// order: sidecars apart, names decoded, skipped names dropped before their
// metadata is read. Names gone since the listing and links the rule does not
// follow are dropped: they are not entries.
void TreeScan::scan(ScannedFolder& folder) {
  const StorageRoot& storage = *options_.storage;
  if (folder.parent == nullptr && folder.raw_path.empty()) {
    folder.handle = DirectoryHandle(::fcntl(storage.fd(), F_DUPFD_CLOEXEC, 0));
  } else if (folder.parent == nullptr) {
    folder.handle = storage.open_folder(folder.raw_path);
  } else {
    folder.handle = storage.open_folder(folder.parent->fd(), folder.parent->raw_path, folder.name.data(),
                                        folder.is_link);
  }
  if (!folder.handle.is_open()) {
    folder.open_error = errno;
    return;
  }
  folder.was_opened = true;
  if (!list_directory(folder.fd(), folder.names)) return;
  folder.listed = true;

  Scratch& work = scratch;
  work.sidecar_owners.clear();
  work.candidates.clear();
  for (std::size_t i = 0; i < folder.names.size(); ++i) {
    std::string_view name = folder.names[i];
    if (name.ends_with(kSidecarSuffix)) {
      // The owner's name starts where its sidecar's does, so the owner view's
      // data is the sidecar's NUL-terminated name.
      work.sidecar_owners.push_back(name.substr(0, name.size() - kSidecarSuffix.size()));
      continue;  // sidecars are never entries
    }
    Candidate item;
    item.name = name;
    const bool valid = is_valid_utf8(name);
    if (!valid || name.find('&') != std::string_view::npos) {
      item.decoded_apart = true;
      item.decoded_offset = folder.decoded.size();
      append_decoded_mailbox_name(valid ? name : std::string_view(to_valid_utf8(name)), folder.decoded);
      item.decoded_length = folder.decoded.size() - item.decoded_offset;
    }
    work.candidates.push_back(item);
  }
  std::sort(work.sidecar_owners.begin(), work.sidecar_owners.end());

  // The decoded buffer no longer moves: the views can be made.
  for (const Candidate& item : work.candidates) {
    const std::string_view decoded_name =
        item.decoded_apart ? std::string_view(folder.decoded).substr(item.decoded_offset, item.decoded_length)
                           : item.name;
    if (is_skipped_name(decoded_name)) continue;
    Lookup found = storage.look_up(folder.fd(), folder.raw_path, item.name.data());
    if (found.is_link) ++folder.links_met;
    if (found.is_link && found.found != Found::kEntry) folder.links_unseen.push_back(item.name);
    if (found.found == Found::kNotFollowed) {
      ++folder.links_not_followed;
      continue;
    }
    if (found.found == Found::kUnreadable) {
      folder.unreadable.push_back(decoded_name);
      continue;
    }
    if (found.found != Found::kEntry) continue;

    ScannedEntry entry;
    entry.name = item.name;
    entry.decoded_name = decoded_name;
    entry.is_link = found.is_link;
    entry.meta = found.meta;
    auto owner = std::lower_bound(work.sidecar_owners.begin(), work.sidecar_owners.end(), item.name);
    if (owner != work.sidecar_owners.end() && *owner == item.name) {
      Lookup sidecar = storage.look_up(folder.fd(), folder.raw_path, owner->data());
      if (sidecar.found == Found::kEntry) {
        entry.has_sidecar = true;
        entry.sidecar_modified = sidecar.meta.modified_seconds;
      }
    }
    if (!found.meta.is_directory) {
      folder.files.push_back(entry);
      continue;
    }

    ScannedSubfolder subfolder;
    subfolder.entry = entry;
    std::string& path = work.path;
    path.assign(folder.raw_path);
    if (!path.empty()) path.push_back('/');
    path.append(item.name);
    if (is_skipped(path, "") || (options_.index_dir && is_path_or_below(path, *options_.index_dir))) {
      subfolder.walk = ScannedSubfolder::Walk::kSkipped;
    } else if (folder.depth + 1 >= options_.max_depth ||
               walked_above(folder, {found.meta.device, found.meta.inode}, options_.above)) {
      // A link back up the tree, or the depth cut: the folder is an entry,
      // nothing below it is walked.
      subfolder.walk = ScannedSubfolder::Walk::kNotEntered;
    } else {
      subfolder.walk = ScannedSubfolder::Walk::kEntered;
    }
    folder.folders.push_back(std::move(subfolder));
  }
}

}  // namespace norrith
