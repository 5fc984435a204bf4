// The read side of a refresh, spread over threads: folders are listed and
// their entries (and sidecars) stat'd by the refresh's own thread (the
// taker) and by scanning threads, and the taker gets them one at a time in
// its walk order.
//
// Queued folders lie in walk order: the taker scans the nearest ones itself
// as it needs them, the threads take the farthest and walk those subtrees
// depth first, so that taker and threads meet in the middle and seldom wait
// for each other (a hand-over per folder costs more than its scan); while a
// thread scans the folder the taker needs, the taker scans the nearest
// queued one rather than sleep. Past a bound of entries scanned ahead the
// threads help at the near end instead, and past a second one nobody scans
// ahead, so a slow taker (a first indexing) never makes the scan hold the
// whole tree. A folder's descriptor is closed once its subfolders are open
// and the taker does not hold it, so descriptors stay bounded by the depth
// of the walks.
#pragma once

#include "beneath.h"
#include "file_meta.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
  bool has_sidecar = false;        // "<name>.meta" lies beside it
  int64_t sidecar_modified = 0;    // its modification time, the only part of it a refresh reads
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
  DirectoryHandle handle;   // closed once nobody needs it: use `fd` only while the folder is held
  bool was_opened = false;
  int open_error = 0;       // errno of a failed opening
  bool listed = false;      // opened and listed completely
  NameList names;
  std::string decoded;                           // decoded names that differ from the stored ones
  std::vector<ScannedSubfolder> folders;         // listing order
  std::vector<ScannedEntry> files;               // listing order
  std::vector<std::string_view> unreadable;      // decoded names of entries whose metadata cannot be read now
  uint64_t links_not_followed = 0;
  uint64_t links_met = 0;  // links among its names, whatever they lead to
  // Names of links that lead to no entry now (nowhere, into a folder that
  // cannot be read, or where the rule does not follow): whoever follows
  // changes behind links looks at them again when their targets change.
  std::vector<std::string_view> links_unseen;

  // The folder's descriptor, or -1 when it was closed (its subfolders are
  // open and it was not held) or never opened: callers reopen it by path.
  int fd() const { return handle.fd(); }
  bool opened() const { return was_opened; }

  // Scan bookkeeping, guarded by the scan's mutex.
  enum class State { kQueued, kScanning, kDone } state = State::kQueued;
  bool counted_ahead = false;      // scanned ahead (by a thread, or by the taker while it waited), not yet taken
  bool held = false;               // taken and not yet released
  std::size_t unopened_children = 0;  // queued subfolders not yet opened from `handle`
};

class TreeScan {
 public:
  struct Options {
    const StorageRoot* storage = nullptr;  // outlives the scan
    std::optional<std::string> index_dir;  // raw path of the index folder when inside the root: skipped
    int threads = 1;                       // scanning threads besides the taker
    int max_depth = 1000;                  // folders at this depth are entries, not walked
    // The folder scanned first: "" for the storage root, else a folder below
    // it (raw path, opened under the link rule), at `root_depth` components,
    // below the folders whose device and inode are `above` (a link back up
    // to one of them is not entered, as in a walk from the storage root).
    std::string root_path;
    int root_depth = 0;
    std::vector<std::pair<uint64_t, uint64_t>> above;
  };

  // Starts scanning `options.root_path` of `options.storage`, whose device
  // and inode are `root_identity`, at once.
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
  // The rest with `mutex_` held.
  void scanned(ScannedFolder& folder, bool far);  // queues its subfolders at the far or near end
  void close_if_unneeded(ScannedFolder& folder);
  void work();
  std::unique_ptr<ScannedFolder> new_folder();  // with `mutex_` held
  void drop(std::unique_ptr<ScannedFolder> folder, std::unique_lock<std::mutex>& lock);

  Options options_;
  std::unique_ptr<ScannedFolder> root_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable folder_done_;
  std::deque<ScannedFolder*> queue_;  // in walk order: the taker's next at the back
  std::size_t entries_ahead_ = 0;     // in the folders counted ahead
  bool stopping_ = false;
  std::vector<std::unique_ptr<ScannedFolder>> spare_;  // released folders, their buffers kept
  std::vector<std::thread> threads_;
};

// The scanning threads for this machine besides the taker: one per further
// core, at most a few.
int scan_threads();

}  // namespace norrith
