// The read side of a refresh, spread over threads: folders are listed and
// their entries (and sidecars) stat'd ahead of the refresh by a few scanning
// threads that take whole subtrees from a shared stack, while the refresh
// takes the scanned folders one at a time in its own walk order. The stack
// hands out a folder's first subfolder first, so the threads run close to
// the order in which the refresh needs the folders; a folder the refresh
// needs before any thread took it, it scans itself. What is scanned ahead
// is bounded in folders (each holds a descriptor) and in entries.
#pragma once

#include "beneath.h"
#include "file_meta.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace norrith {

// One listed name that is an entry: not a sidecar, not skipped by name,
// present and followed under the link rule.
struct ScannedEntry {
  std::string_view name;          // as stored on disk, NUL-terminated in the folder's listing
  std::string_view decoded_name;  // the entry's name (`name` itself when it needs no decoding)
  bool is_link = false;           // followed under the link rule
  FileMeta meta;
  std::optional<FileMeta> sidecar_meta;  // of "<name>.meta" beside it, when there is one
};

struct ScannedFolder;

// A folder listed in its parent, with what became of walking into it.
struct ScannedSubfolder {
  enum class Walk {
    kSkipped,     // the name or path is never indexed: no entry, nothing below
    kNotEntered,  // a link back up the tree or the depth cut: an entry, nothing below
    kEntered,     // `folder` is (or will be) scanned
  };
  ScannedEntry entry;
  Walk walk = Walk::kSkipped;
  std::unique_ptr<ScannedFolder> folder;  // when entered; taken with `TreeScan::take`
};

struct ScannedFolder {
  // Set when the folder is queued.
  ScannedFolder* parent = nullptr;  // null for the root
  std::string raw_path;             // below the root, as stored on disk ("" for the root)
  std::string_view name;            // in the parent's listing
  bool is_link = false;
  std::pair<uint64_t, uint64_t> identity;  // device and inode, as the parent saw them
  int depth = 0;

  // Set by its scan.
  DirectoryHandle handle;   // open while the folder is held
  int open_error = 0;       // errno of a failed opening
  bool listed = false;      // opened and listed completely
  NameList names;
  std::string decoded;                           // decoded names that differ from the stored ones
  std::vector<ScannedSubfolder> folders;         // listing order
  std::vector<ScannedEntry> files;               // listing order
  std::vector<std::string_view> unreadable;      // decoded names of entries whose metadata cannot be read now
  uint64_t links_not_followed = 0;

  int fd() const { return handle.fd(); }
  bool opened() const { return handle.is_open(); }

  // Scan bookkeeping, guarded by the scan's mutex.
  enum class State { kQueued, kScanning, kDone } state = State::kQueued;
  bool counted_ahead = false;  // scanned by a thread and not yet taken
};

class TreeScan {
 public:
  struct Options {
    const StorageRoot* storage = nullptr;  // outlives the scan
    std::optional<std::string> index_dir;  // raw path of the index folder when inside the root: skipped
    int threads = 1;                       // scanning threads besides the taker
    int max_depth = 1000;                  // folders at this depth are entries, not walked
  };

  // Starts scanning the root of `options.storage`, whose device and inode are
  // `root_identity`, at once.
  TreeScan(Options options, std::pair<uint64_t, uint64_t> root_identity);
  ~TreeScan();  // stops the threads; what was not taken is dropped
  TreeScan(const TreeScan&) = delete;
  TreeScan& operator=(const TreeScan&) = delete;

  // The root folder, scanned; waits for its scan or does it. Call once.
  ScannedFolder& take_root();

  // The scanned folder of `subfolder` (entered), from a folder this caller
  // took and has not yet released; waits for its scan or does it. Call once
  // per subfolder, in any order, from one thread.
  ScannedFolder& take(ScannedSubfolder& subfolder);

  // The caller is done with `subfolder`'s folder and everything below it:
  // its descriptor is closed and its memory reused.
  void release(ScannedSubfolder& subfolder);

 private:
  ScannedFolder& take_folder(ScannedFolder& folder);
  void scan(ScannedFolder& folder);
  void queue_children(ScannedFolder& folder);  // with `mutex_` held
  void work();
  std::unique_ptr<ScannedFolder> new_folder();  // with `mutex_` held
  void drop(std::unique_ptr<ScannedFolder> folder, std::unique_lock<std::mutex>& lock);

  Options options_;
  std::unique_ptr<ScannedFolder> root_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable folder_done_;
  std::vector<ScannedFolder*> stack_;  // queued folders; the next to scan at the back
  std::size_t folders_ahead_ = 0;     // scanned by threads, not yet taken
  std::size_t entries_ahead_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<ScannedFolder>> spare_;  // released folders, their buffers kept
  std::vector<std::thread> threads_;
};

// The scanning threads for this machine: one per core, at most a few.
int scan_threads();

}  // namespace norrith
