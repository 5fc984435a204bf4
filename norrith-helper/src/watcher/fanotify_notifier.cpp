// The change notifier on Linux fanotify. One mark per file system that holds
// a watched folder covers every folder below it, present and future: arming
// costs the same for ten accounts as for a hundred thousand, and there is no
// watch limit. The kernel names the folder of an event by its file handle
// and the entry by name; a handle is resolved to a path once (open it by
// handle, read the path back) and remembered, together with the verdict
// "not ours" for folders outside the watched trees or inside their excluded
// folders, so that the file system's other traffic costs one hash lookup
// per event. One worker thread waits on the group and a wake-up eventfd,
// feeds the debouncer and hands each tick's settled changes to the handler.
// Re-arming makes a new group beside the old one and lets the worker swap
// them once it has read the old queue: the watched trees are not resolved
// again, and no change falls between the two groups.
#include "watcher/notifier.h"

#include "log.h"
#include "path_parts.h"
#include "unique_fd.h"
#include "watcher/debouncer.h"
#include "watcher/kernel_notifier.h"
#include "watcher/notifier_support.h"
#include "watcher/watch_scope.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace norrith {

namespace {

using Clock = std::chrono::steady_clock;

// Events name the folder and the entry (DFID_NAME) and, for entries made,
// removed or renamed, the entry itself (TARGET_FID): a folder made is known
// without asking the kernel, and a folder removed can be matched with the
// removals inside it that were read before it. Linux 5.17 or later.
constexpr unsigned kBaseInitFlags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET;
// The group sees the whole file system, so a bounded queue would overflow on
// other processes' traffic whenever this one waits for the CPU, and an
// overflow costs every account a rescan. Unlimited, the kernel never drops an
// event (it does not let the allocation fail either); each one queued is a
// small kernel allocation charged to this process's memory cgroup until it
// is read.
constexpr unsigned kInitFlags = kBaseInitFlags | FAN_UNLIMITED_QUEUE;
// FAN_RENAME carries both halves of a rename in one event. FAN_MODIFY is the
// only event of a truncate(2) and of a write to a file its writer keeps
// open; every write() on the file system then makes one, but the kernel
// folds it into the event of the same file still queued, so a writer costs
// the reader about one event per read, whatever it writes. A file taken
// while still open is taken again at its FAN_CLOSE_WRITE.
constexpr uint64_t kEventMask =
    FAN_CREATE | FAN_DELETE | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_RENAME | FAN_ONDIR;
// The cookie folder's own mark: only the files made in it are read.
constexpr uint64_t kCookieMask = FAN_CREATE;

// The group sees the whole file system's traffic: reading it at most this
// often lets events gather, so that one wake-up and one read serve many.
// When a change of ours settles by the next tick the gathering ends at that
// tick, so it never delays a delivery; otherwise (the traffic of others is
// dropped, nothing waits for it) the group is read at this pace.
constexpr std::chrono::milliseconds kGatherTime{8};

// Folders remembered before the cache starts over: a busy file system has
// many folders that are not ours, and the cache must not grow without end.
constexpr std::size_t kFolderCacheLimit = 1 << 20;
// Removals in folders already gone, held until their folder's removal names
// the path, and dropped when that does not come within the hold time (the
// folder was not ours, or its removal was lost).
constexpr std::size_t kHeldRemovalLimit = 4096;
constexpr std::chrono::milliseconds kHoldTime{200};
// When the old group's queue is read before a re-arm's swap: a read that
// fills at least this much of the buffer may have left events behind. The
// reads stop after more than a default-sized queue (16 384 events) could
// hold, so that a file system busy without pause cannot keep the swap away.
constexpr std::size_t kFullRead = kReadBufferSize / 2;
constexpr int kMostSwapReads = 32;

// The bytes of a file identifier as the kernel reports it: file system id,
// handle size and type, handle. Used as a hash key without copying.
std::string_view handle_key(const fanotify_event_info_fid& record, const file_handle*& handle) {
  const auto* start = reinterpret_cast<const char*>(&record.fsid);
  handle = reinterpret_cast<const file_handle*>(record.handle);
  unsigned int bytes = 0;
  std::memcpy(&bytes, record.handle, sizeof bytes);
  return {start, sizeof record.fsid + sizeof(file_handle) + bytes};
}

uint64_t fsid_of(std::string_view key) {
  uint64_t fsid = 0;
  std::memcpy(&fsid, key.data(), sizeof fsid);
  return fsid;
}

// What an event says: the folder and name it concerns (the old ones for a
// rename), the new ones of a rename, and the entry itself.
struct EventNames {
  std::string_view folder;  // handle key, empty when absent
  const file_handle* folder_handle = nullptr;
  std::string_view name;
  std::string_view new_folder;
  const file_handle* new_folder_handle = nullptr;
  std::string_view new_name;
  std::string_view target;
};

// Parses the information records of one event; false when one is malformed.
bool parse_records(const char* begin, const char* end, EventNames& names) {
  while (begin + sizeof(fanotify_event_info_header) <= end) {
    fanotify_event_info_header header;
    std::memcpy(&header, begin, sizeof header);
    if (header.len < sizeof header || begin + header.len > end) return false;
    const char* record_end = begin + header.len;
    if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME || header.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
        header.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME || header.info_type == FAN_EVENT_INFO_TYPE_FID) {
      const auto& record = *reinterpret_cast<const fanotify_event_info_fid*>(begin);
      if (begin + sizeof(fanotify_event_info_fid) + sizeof(file_handle) > record_end) return false;
      const file_handle* handle = nullptr;
      std::string_view key = handle_key(record, handle);
      if (key.data() + key.size() > record_end) return false;
      std::string_view name;
      if (header.info_type != FAN_EVENT_INFO_TYPE_FID) {
        const char* text = key.data() + key.size();
        name = std::string_view(text, ::strnlen(text, static_cast<std::size_t>(record_end - text)));
      }
      if (header.info_type == FAN_EVENT_INFO_TYPE_FID) {
        names.target = key;
      } else if (header.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
        names.new_folder = key;
        names.new_folder_handle = handle;
        names.new_name = name;
      } else {
        names.folder = key;
        names.folder_handle = handle;
        names.name = name;
      }
    }
    begin = record_end;
  }
  return true;
}

// A watched tree: its path as the caller gave it, whether it is watched
// below its own entries, and which of the excluded-folder lists applies.
struct Scope {
  std::size_t root;  // index into the roots as given
  bool recursive;
  std::size_t excluded;  // index into the excluded-folder lists
};

// What a folder handle stands for.
struct Folder {
  enum class Kind { Ours, NotOurs, Gone, Cookies } kind = Kind::NotOurs;
  std::string path;           // the folder's path in the form its root was given (Ours)
  std::size_t root_size = 0;  // length of the root's part of `path`
  const Scope* scope = nullptr;
};

// A removal read while its folder could no longer be resolved.
struct HeldRemoval {
  std::string name;
  std::string folder;  // handle key of the removed entry when it was a folder
  std::chrono::steady_clock::time_point read_at;
};

struct MountHash {
  std::size_t operator()(const std::pair<uint64_t, uint64_t>& id) const {
    return std::hash<uint64_t>{}(id.first ^ (id.second * 0x9E3779B97F4A7C15ULL));
  }
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The real path of a folder, without trailing slash; empty when it cannot be
// resolved.
std::string real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string text(resolved);
  std::free(resolved);
  return text;
}

// A mount as the kernel lists it: its id (as statx() gives it) and its
// mount point, with the kernel's octal escapes undone.
struct Mount {
  uint64_t id = 0;
  std::string point;
};

std::vector<Mount> mounts() {
  std::vector<Mount> listed;
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::size_t field_start = 0;
    for (int field = 0; field < 4 && field_start != std::string::npos; ++field) {
      field_start = line.find(' ', field_start);
      if (field_start != std::string::npos) ++field_start;
    }
    if (field_start == std::string::npos) continue;
    Mount mount;
    mount.id = std::strtoull(line.c_str(), nullptr, 10);
    std::string_view escaped = std::string_view(line).substr(field_start, line.find(' ', field_start) - field_start);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size()) {
        mount.point.push_back(static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 +
                                                (escaped[i + 3] - '0')));
        i += 3;
      } else {
        mount.point.push_back(escaped[i]);
      }
    }
    listed.push_back(std::move(mount));
  }
  return listed;
}

class FanotifyNotifier final : public KernelNotifier {
 public:
  FanotifyNotifier(unsigned init_flags, UniqueFd fanotify_fd, UniqueFd wake_fd, std::chrono::milliseconds debounce,
                   BatchHandler handler)
      : KernelNotifier(std::move(wake_fd), debounce, std::move(handler)),
        fanotify_fd_(std::move(fanotify_fd)),
        init_flags_(init_flags) {
    excluded_lists_.emplace_back();  // watch() excludes nothing
  }

  ~FanotifyNotifier() override { stop(); }

  bool watch(const std::string& directory, bool recursive, std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return watch_folder(directory, recursive, 0, error);
  }

  // A mark covers the folders that appear as well as the present ones: the
  // folder is watched with everything beneath it but the excluded folders.
  bool watch_except(const std::string& directory, const std::vector<std::string>& excluded,
                    std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = std::ranges::find(excluded_lists_, excluded);
    const auto list = static_cast<std::size_t>(known - excluded_lists_.begin());
    if (known == excluded_lists_.end()) excluded_lists_.push_back(excluded);
    return watch_folder(directory, true, list, error);
  }

  // Caller holds `mutex_`.
  bool watch_folder(const std::string& directory, bool recursive, std::size_t excluded_list, std::string& error) {
    const std::string path = without_trailing_slashes(directory);
    if (!fanotify_fd_.is_open()) {
      error = error_text("cannot watch " + path, EBADF);
      return false;
    }
    const std::string real = real_path(path);
    if (real.empty()) {
      error = error_text("cannot watch " + path, errno);
      return false;
    }
    int failure = 0;
    if (!mark_file_system(fanotify_fd_.fd(), marked_, real, failure) ||
        (pending_group_.is_open() && !mark_file_system(pending_group_.fd(), pending_marked_, real, failure))) {
      error = error_text("cannot mark the file system of " + path, failure);
      return false;
    }
    targets_.push_back({path, real});
    add_scope(real, path, recursive, excluded_list);
    // Verdicts taken without this scope may be wrong now.
    std::erase_if(folders_, [&](const auto& entry) {
      return entry.second.kind != Folder::Kind::Ours || is_path_or_below(entry.second.path, path);
    });
    remember_folder(path, judge(real));
    return true;
  }

  std::optional<std::size_t> watch_trees(const std::vector<WatchRoot>& roots,
                                         const std::vector<std::string>& excluded) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fanotify_fd_.is_open()) return 0;
    const std::size_t excluded_list = excluded_lists_.size();
    excluded_lists_.push_back(excluded);
    std::unordered_map<std::string_view, std::string> groups;  // as given -> real path ("" when unresolved)
    scopes_.reserve(scopes_.size() + roots.size());
    for (const WatchRoot& root : roots) {
      std::string_view given = root.root;
      while (given.size() > 1 && given.back() == '/') given.remove_suffix(1);
      std::string_view group = accounts_folder_of(given);
      auto [entry, inserted] = groups.try_emplace(group);
      if (inserted) {
        entry->second = real_path(std::string(group));
        targets_.push_back({std::string(group), entry->second});  // unresolved too: it may resolve later
        if (entry->second.empty()) unwatched_.emplace_back(group);
      }
      if (entry->second.empty()) continue;
      std::string real = entry->second;
      real.append(given.substr(group.size()));
      add_scope(std::move(real), std::string(given), true, excluded_list);
    }
    folders_.clear();  // verdicts taken without these scopes may be wrong now
    // Every file system that holds a group folder, and every file system
    // mounted somewhere below one.
    int failure = 0;
    for (const auto& [given, real] : groups) {
      if (real.empty()) continue;
      group_paths_.insert(real);
      if (!mark_file_system(fanotify_fd_.fd(), marked_, real, failure)) {
        unwatched_.emplace_back(given);
        log_write(error_text("[Watcher] fanotify cannot mark the file system of " + real, failure) +
                      "; changes there wait for the next request",
                  LogLevel::Error);
      }
    }
    mark_mounts_below_groups(fanotify_fd_.fd(), marked_);
    return marked_.size();
  }

  std::optional<std::size_t> rearm() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!fanotify_fd_.is_open() || stopping_) return std::nullopt;
    // Scopes are kept by real path: a folder that now resolves elsewhere,
    // or only now resolves, needs them built again.
    for (const MarkTarget& target : targets_) {
      if (real_path(target.given) != target.real) return std::nullopt;
    }
    UniqueFd group(::fanotify_init(init_flags_, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!group.is_open()) return std::nullopt;
    std::unordered_set<uint64_t> marked;
    int failure = 0;
    for (const MarkTarget& target : targets_) {
      if (target.real.empty()) continue;
      if (!mark_file_system(group.fd(), marked, target.real, failure)) return std::nullopt;
    }
    mark_mounts_below_groups(group.fd(), marked);
    if (!cookie_real_.empty() &&
        ::fanotify_mark(group.fd(), FAN_MARK_ADD, kCookieMask, AT_FDCWD, cookie_real_.c_str()) != 0) {
      return std::nullopt;
    }
    pending_group_ = std::move(group);  // closes an earlier re-arm's group not taken over yet
    pending_marked_ = std::move(marked);
    const std::size_t count = pending_marked_.size();
    lock.unlock();
    wake();
    return count;
  }

  // The cookie folder gets a mark of its own in the same group, whichever
  // file system holds it: one group has one queue, in which the kernel
  // places each event as the change happens, so a cookie's creation comes
  // after every change completed before it, on every marked file system.
  // A re-arm marks it in the new group too.
  bool watch_cookies(const std::string& folder, std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string real = real_path(folder);
    int failure = real.empty() ? errno : 0;
    if (!fanotify_fd_.is_open()) failure = EBADF;
    if (failure == 0 && ::fanotify_mark(fanotify_fd_.fd(), FAN_MARK_ADD, kCookieMask, AT_FDCWD, real.c_str()) != 0) {
      failure = errno;
    }
    if (failure == 0 && !know_mount(real, failure)) {
      ::fanotify_mark(fanotify_fd_.fd(), FAN_MARK_REMOVE, kCookieMask, AT_FDCWD, real.c_str());
    }
    if (failure != 0) {
      error = error_text("cannot mark " + folder, failure);
      return false;
    }
    cookie_real_ = real;
    remember_folder(real, judge(real));
    return true;
  }

  std::vector<std::string> take_unwatched() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(unwatched_, {});
  }

 private:
  // Caller holds `mutex_`. Keeps a point of the mount holding `path`, to
  // resolve the handles of its folders (see mark_file_system).
  bool know_mount(const std::string& path, int& failure) {
    uint64_t fsid = 0;
    uint64_t mount_id = 0;
    if (!file_system_of(path, fsid, mount_id, failure)) return false;
    remember_mount(fsid, mount_id, path);
    return true;
  }

  // The file system (its id) and the mount (its id) holding `path`.
  static bool file_system_of(const std::string& path, uint64_t& fsid, uint64_t& mount_id, int& failure) {
    struct statfs file_system;
    struct statx mount;
    if (::statfs(path.c_str(), &file_system) != 0 ||
        ::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &mount) != 0) {
      failure = errno;
      return false;
    }
    static_assert(sizeof fsid == sizeof file_system.f_fsid);
    std::memcpy(&fsid, &file_system.f_fsid, sizeof fsid);
    mount_id = mount.stx_mnt_id;
    return true;
  }

  // Caller holds `mutex_`. Keeps a point of the mount `mount_id` of file
  // system `fsid`, once per mount; `path` when the mount is not listed.
  void remember_mount(uint64_t fsid, uint64_t mount_id, const std::string& path) {
    if (!mount_ids_.insert({fsid, mount_id}).second) return;
    std::string point = path;
    for (Mount& listed : mounts()) {
      if (listed.id == mount_id) point = std::move(listed.point);
    }
    mount_paths_[fsid].push_back(std::move(point));
  }

  void mark_stopping() override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }

  void release_kernel_side() override {
    std::lock_guard<std::mutex> lock(mutex_);
    fanotify_fd_.reset();  // removes the group and its marks
    pending_group_.reset();
    close_wake_fd();
    close_mounts();
  }

  std::vector<std::string> watched_roots() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return roots_;
  }

  // Caller holds `mutex_`; the caller drops the verdicts this scope changes.
  void add_scope(std::string real, std::string given, bool recursive, std::size_t excluded_list) {
    auto [entry, inserted] = scopes_.try_emplace(std::move(real), Scope{roots_.size(), recursive, excluded_list});
    if (!inserted) {
      if (roots_[entry->second.root] == given) entry->second.recursive = entry->second.recursive || recursive;
      return;
    }
    roots_.push_back(std::move(given));
    shortest_scope_ = std::min(shortest_scope_, entry->first.size());
    longest_scope_ = std::max(longest_scope_, entry->first.size());
  }

  // A folder given to watch_trees() (a group folder) or watch(), whose file
  // system a re-arm marks again.
  struct MarkTarget {
    std::string given;  // as the caller named it
    std::string real;   // what it resolved to then; empty when it did not
  };

  // Caller holds `mutex_`. Marks, in `group`, every file system mounted
  // somewhere below a group folder.
  void mark_mounts_below_groups(int group, std::unordered_set<uint64_t>& marked) {
    if (group_paths_.empty()) return;
    std::size_t shortest = SIZE_MAX, longest = 0;
    for (const std::string& path : group_paths_) {
      shortest = std::min(shortest, path.size());
      longest = std::max(longest, path.size());
    }
    int failure = 0;
    for (const Mount& mount : mounts()) {
      const std::string& point = mount.point;
      if (point.size() <= shortest) continue;
      if (probe_component_prefixes(std::string_view(point).substr(0, point.size() - 1), shortest, longest,
                                   [&](std::string_view prefix) { return group_paths_.count(prefix) != 0; })) {
        mark_file_system(group, marked, point, failure);
      }
    }
  }

  // Caller holds `mutex_`. Marks the file system holding `path` once in
  // `group` (`marked` holds the file systems it has marked), and keeps the
  // point of the mount holding `path` to open handles against (one per
  // mount of it): a mount point, unlike `path`, cannot be removed while
  // mounted. A descriptor is opened on it only while events are read: one
  // kept open would pin the mount, and its owner could not unmount it.
  bool mark_file_system(int group, std::unordered_set<uint64_t>& marked, const std::string& path, int& failure) {
    uint64_t fsid = 0;
    uint64_t mount_id = 0;
    if (!file_system_of(path, fsid, mount_id, failure)) return false;
    if (!marked.count(fsid)) {
      if (::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kEventMask, AT_FDCWD, path.c_str()) != 0) {
        failure = errno;
        return false;
      }
      marked.insert(fsid);
    }
    remember_mount(fsid, mount_id, path);
    return true;
  }

  // Caller holds `mutex_`. Descriptors on the mounts of file system `fsid`,
  // opened on first use and kept until close_mounts() at the end of the
  // read. A path that now holds another file system (unmounted, or mounted
  // again) is skipped. False when one could not be opened for a reason
  // that may pass (then no verdict is lasting).
  bool mounts_of(uint64_t fsid, const std::vector<UniqueFd>*& descriptors) {
    descriptors = nullptr;
    auto paths = mount_paths_.find(fsid);
    if (paths == mount_paths_.end()) return true;
    auto [opened, first_use] = open_mounts_.try_emplace(fsid);
    descriptors = &opened->second;
    if (!first_use) return open_mounts_complete_;
    for (const std::string& path : paths->second) {
      // Not O_PATH: open_by_handle_at() refuses such a descriptor.
      UniqueFd descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!descriptor.is_open()) {
        if (errno != ENOENT && errno != ENOTDIR) open_mounts_complete_ = false;
        continue;
      }
      struct statfs file_system;
      uint64_t holds = 0;
      if (::fstatfs(descriptor.fd(), &file_system) == 0) std::memcpy(&holds, &file_system.f_fsid, sizeof holds);
      if (holds == fsid) opened->second.push_back(std::move(descriptor));
    }
    return open_mounts_complete_;
  }

  // Caller holds `mutex_` (or the worker has ended).
  void close_mounts() {
    open_mounts_.clear();
    open_mounts_complete_ = true;
  }

  // Caller holds `mutex_`. Remembers a folder's verdict under its handle, so
  // that removals inside it can be placed after it is gone. Best effort.
  void remember_folder(const std::string& path, Folder folder) {
    struct {
      uint64_t fsid;
      file_handle handle;
      unsigned char bytes[MAX_HANDLE_SZ];
    } key_bytes{};
    struct statfs file_system;
    int mount_id = 0;
    key_bytes.handle.handle_bytes = MAX_HANDLE_SZ;
    if (::statfs(path.c_str(), &file_system) != 0 ||
        ::name_to_handle_at(AT_FDCWD, path.c_str(), &key_bytes.handle, &mount_id, 0) != 0) {
      return;
    }
    std::memcpy(&key_bytes.fsid, &file_system.f_fsid, sizeof key_bytes.fsid);
    std::string key(reinterpret_cast<const char*>(&key_bytes), sizeof key_bytes.fsid + sizeof(file_handle) +
                                                                   key_bytes.handle.handle_bytes);
    folders_.insert_or_assign(std::move(key), std::move(folder));
  }

  // Caller holds `mutex_`. The verdict for a folder's real path.
  Folder judge(std::string_view real) const {
    Folder folder;
    if (!cookie_real_.empty() && real == cookie_real_) {
      folder.kind = Folder::Kind::Cookies;
      return folder;
    }
    const Scope* scope = nullptr;
    std::size_t scope_size = 0;
    probe_component_prefixes(real, shortest_scope_, longest_scope_, [&](std::string_view prefix) {
      auto entry = scopes_.find(prefix);
      if (entry == scopes_.end()) return false;
      scope = &entry->second;
      scope_size = prefix.size();
      return true;
    });
    if (scope == nullptr) return folder;
    std::string_view relative = real.substr(scope_size);
    while (relative.starts_with('/')) relative.remove_prefix(1);
    if (!relative.empty()) {
      if (!scope->recursive) return folder;
      for (const std::string& excluded : excluded_lists_[scope->excluded]) {
        if (is_path_or_below(relative, excluded)) return folder;
      }
    }
    folder.kind = Folder::Kind::Ours;
    folder.scope = scope;
    folder.path = roots_[scope->root];
    folder.root_size = folder.path.size();
    if (!relative.empty()) folder.path.append("/").append(relative);
    return folder;
  }

  // Caller holds `mutex_`. The verdict for a child folder of a folder that
  // is ours, from the texts alone.
  Folder judge_child(const Folder& parent, std::string_view name) const {
    Folder child;
    if (!parent.scope->recursive) return child;
    std::string path = parent.path + "/";
    path.append(name);
    std::string_view relative = std::string_view(path).substr(parent.root_size + 1);
    for (const std::string& excluded : excluded_lists_[parent.scope->excluded]) {
      if (is_path_or_below(relative, excluded)) return child;
    }
    child.kind = Folder::Kind::Ours;
    child.scope = parent.scope;
    child.root_size = parent.root_size;
    child.path = std::move(path);
    return child;
  }

  // Caller holds `mutex_`. What the folder of a handle is, asked of the
  // kernel once and remembered.
  const Folder& resolve(std::string_view key, const file_handle* handle) {
    auto known = folders_.find(key);
    if (known != folders_.end()) return known->second;
    if (folders_.size() >= kFolderCacheLimit) folders_.clear();
    Folder folder;
    const std::vector<UniqueFd>* descriptors = nullptr;
    bool lasting = mounts_of(fsid_of(key), descriptors);
    if (descriptors != nullptr) {
      // Copied: the handle inside the read buffer need not be aligned.
      alignas(file_handle) char copy[sizeof(file_handle) + MAX_HANDLE_SZ];
      unsigned int bytes = 0;
      std::memcpy(&bytes, handle, sizeof bytes);
      std::memcpy(copy, handle, sizeof(file_handle) + std::min<unsigned int>(bytes, MAX_HANDLE_SZ));
      for (const UniqueFd& mount_fd : *descriptors) {
        UniqueFd opened(
            ::open_by_handle_at(mount_fd.fd(), reinterpret_cast<file_handle*>(copy), O_PATH | O_CLOEXEC));
        if (!opened.is_open()) {
          if (errno == ESTALE || errno == ENOENT) {
            folder.kind = Folder::Kind::Gone;
          } else {
            lasting = false;  // e.g. out of descriptors: ask again next time
          }
          break;
        }
        char link[32];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", opened.fd());
        char target[PATH_MAX];
        const ssize_t length = ::readlink(link, target, sizeof target);
        // Asked after the path: a folder removed in between is taken for
        // gone, never named by the text the kernel gives a removed one (a
        // folder may well be called "Old (deleted)").
        struct stat status;
        const bool removed = ::fstat(opened.fd(), &status) == 0 && status.st_nlink == 0;
        opened.reset();
        if (removed) {
          folder.kind = Folder::Kind::Gone;
          break;
        }
        if (length <= 0 || length == static_cast<ssize_t>(sizeof target)) {
          lasting = false;
          break;
        }
        folder = judge(std::string_view(target, static_cast<std::size_t>(length)));
        if (folder.kind == Folder::Kind::Ours) break;
      }
    }
    if (!lasting) {
      scratch_folder_ = std::move(folder);
      return scratch_folder_;
    }
    return folders_.emplace(std::string(key), std::move(folder)).first->second;
  }

  void run() override {
    NotifierLoop loop = base_loop(fanotify_fd_.fd(), "fanotify");
    loop.holds = [this] { return holds_rescans() || !held_removals_.empty(); };
    loop.read = [this](Debouncer& debouncer) {
      read_into_empty_ = debouncer.empty();
      return read_events(debouncer).has_value();
    };
    loop.on_wake = [this](Debouncer& debouncer) { return take_wake_up(debouncer); };
    loop.after_read = [this](Debouncer& debouncer, Clock::time_point next_tick) {
      // A change of ours begins after a quiet spell: what follows it (the
      // close after a write) is read as it comes, as inotify reads it, so
      // that no gathering dates it later. Other traffic leaves the debouncer
      // empty and is still read in gathered batches.
      if (read_into_empty_ && !debouncer.empty()) return;
      Clock::duration gather_for = kGatherTime;
      if (events_lost_ || !held_removals_.empty() || (!debouncer.empty() && debouncer.next_settle() <= next_tick)) {
        gather_for = std::clamp<Clock::duration>(next_tick - Clock::now(), Clock::duration::zero(), gather_for);
      }
      // A wake-up ends this wait early; the loop then takes it (stop() or a swap).
      pollfd wake{wake_fd(), POLLIN, 0};
      const timespec gather = as_timespec(gather_for);
      ::ppoll(&wake, 1, &gather, nullptr);
    };
    loop.on_tick = [this](Debouncer& debouncer, Clock::time_point now) {
      drop_old_held_removals(now);
      deliver_settled(debouncer, now);
    };
    run_notifier_loop(loop);
  }

  // The worker's answer to a wake-up: -1 when stop() came; otherwise, after
  // a re-arm, the old group's queue is read and the new group takes its
  // place. The old group's events that were queued before the new group's
  // marks are read here; later ones reach both, and a change seen twice is
  // applied twice to the same result.
  int take_wake_up(Debouncer& debouncer) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t taken = ::read(wake_fd(), &count, sizeof count);
    bool swap = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return -1;
      swap = pending_group_.is_open();
    }
    if (!swap) return fanotify_fd_.fd();
    bool drained = false;
    for (int reads = 0; reads < kMostSwapReads && !drained; ++reads) {
      const std::optional<std::size_t> bytes = read_events(debouncer);
      if (!bytes) return -1;
      drained = *bytes < kFullRead;
    }
    // Events of the old group still queued may predate the new group's
    // marks: they are lost with the old group, and said to be.
    if (!drained) events_lost_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    // A file system marked now for the first time (mounted in a storage
    // since the last arming) had changes no group saw.
    if (std::ranges::any_of(pending_marked_, [&](uint64_t fsid) { return !marked_.count(fsid); })) {
      events_lost_ = true;
    }
    fanotify_fd_ = std::move(pending_group_);  // closes the old group: removes it and its marks
    marked_ = std::move(pending_marked_);
    pending_marked_.clear();
    // Folder paths are asked of the kernel again, as by a new notifier: a
    // path gone wrong unseen does not outlive a re-arm.
    folders_.clear();
    return fanotify_fd_.fd();
  }

  // The bytes of events read (0 when none were queued); nothing after a
  // failure that ends the worker (reported as an error batch).
  std::optional<std::size_t> read_events(Debouncer& debouncer) {
    std::vector<char>& buffer = read_buffer();
    const ssize_t length = ::read(fanotify_fd_.fd(), buffer.data(), buffer.size());
    if (length < 0) {
      if (errno == EAGAIN || errno == EINTR) return 0;
      deliver_error(error_text("fanotify read failed", errno));
      return std::nullopt;
    }
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    const char* data = buffer.data();
    for (std::size_t offset = 0; offset + sizeof(fanotify_event_metadata) <= static_cast<std::size_t>(length);) {
      fanotify_event_metadata event;
      std::memcpy(&event, data + offset, sizeof event);
      if (event.vers != FANOTIFY_METADATA_VERSION || event.event_len < event.metadata_len ||
          offset + event.event_len > static_cast<std::size_t>(length)) {
        deliver_error("fanotify event of an unknown layout");
        close_mounts();
        return std::nullopt;
      }
      UniqueFd{event.fd}.reset();  // never asked for, but never leaked
      if (event.mask & FAN_Q_OVERFLOW) {
        events_lost_ = true;
      } else {
        EventNames names;
        if (parse_records(data + offset + event.metadata_len, data + offset + event.event_len, names)) {
          handle_event(event.mask, names, debouncer, now);
        }
      }
      offset += event.event_len;
    }
    close_mounts();
    return static_cast<std::size_t>(length);
  }

  // Caller holds `mutex_`.
  void handle_event(uint64_t mask, const EventNames& names, Debouncer& debouncer, Clock::time_point now) {
    if (names.folder.empty()) return;
    const bool is_directory = (mask & FAN_ONDIR) != 0;
    if (mask & FAN_RENAME) {
      handle_rename(names, is_directory, debouncer, now);
      return;
    }
    const Folder& folder = resolve(names.folder, names.folder_handle);
    const bool itself = names.name.empty() || names.name == ".";
    if (folder.kind == Folder::Kind::Cookies) {
      if ((mask & FAN_CREATE) && !itself) note_cookie(names.name);
      return;
    }
    if (folder.kind == Folder::Kind::Gone && (mask & FAN_DELETE) && !itself &&
        held_count_ < kHeldRemovalLimit) {
      held_removals_[std::string(names.folder)].push_back(
          HeldRemoval{std::string(names.name), is_directory ? std::string(names.target) : std::string(), now});
      ++held_count_;
      return;
    }
    if (folder.kind != Folder::Kind::Ours) return;
    if (itself) {
      // The folder's own change (its attributes); the root has no entry.
      if (folder.path.size() > folder.root_size) debouncer.add(folder.path, now);
      return;
    }
    assign_child_path(event_path_, folder.path, names.name);
    if (is_directory && (mask & FAN_DELETE) && !names.target.empty()) {
      // Removals inside the folder that were read before its handle could
      // be resolved: the folder's path is known now.
      report_held_removals(names.target, event_path_, debouncer, now);
      if (auto known = folders_.find(names.target); known != folders_.end()) folders_.erase(known);
    }
    if (is_directory && (mask & FAN_CREATE) && !names.target.empty() && !folders_.count(names.target)) {
      Folder child = judge_child(folder, names.name);
      folders_.emplace(std::string(names.target), std::move(child));
    }
    debouncer.add(event_path_, now);
  }

  void drop_old_held_removals(Clock::time_point now) {
    if (held_removals_.empty()) return;  // the worker's own, like the debouncer
    held_count_ = 0;
    for (auto entry = held_removals_.begin(); entry != held_removals_.end();) {
      std::erase_if(entry->second, [&](const HeldRemoval& removal) { return now - removal.read_at > kHoldTime; });
      held_count_ += entry->second.size();
      entry = entry->second.empty() ? held_removals_.erase(entry) : std::next(entry);
    }
  }

  // Caller holds `mutex_`. Reports the removals held for the folder `key`,
  // now known to have been at `path`, deepest first like the kernel's order.
  void report_held_removals(std::string_view key, const std::string& path, Debouncer& debouncer,
                            Clock::time_point now) {
    auto held = held_removals_.find(key);
    if (held == held_removals_.end()) return;
    std::vector<HeldRemoval> removals = std::move(held->second);
    held_removals_.erase(held);
    held_count_ -= removals.size();
    for (const HeldRemoval& removal : removals) {
      std::string child;
      assign_child_path(child, path, removal.name);
      if (!removal.folder.empty()) report_held_removals(removal.folder, child, debouncer, now);
      debouncer.add(child, now);
    }
  }

  // Caller holds `mutex_`. Both halves come in one event: a rename inside the
  // watched trees is one change of two paths; a half outside them is a
  // removal or an arrival. A folder's paths below it change with it.
  void handle_rename(const EventNames& names, bool is_directory, Debouncer& debouncer, Clock::time_point now) {
    if (names.new_folder.empty()) return;
    std::string from, to;
    const Folder& old_folder = resolve(names.folder, names.folder_handle);
    if (old_folder.kind == Folder::Kind::Ours) assign_child_path(from, old_folder.path, names.name);
    const Folder& new_folder = resolve(names.new_folder, names.new_folder_handle);
    const Folder new_copy = new_folder.kind == Folder::Kind::Ours ? new_folder : Folder{};
    if (new_copy.kind == Folder::Kind::Ours) assign_child_path(to, new_copy.path, names.new_name);
    if (from.empty() && to.empty()) return;
    if (!from.empty() && !to.empty()) {
      debouncer.add_rename(from, to, now);
    } else {
      debouncer.add(from.empty() ? to : from, now);
    }
    if (!is_directory) return;
    folders_.clear();  // every cached path below the folder is wrong now
    if (to.empty()) return;
    Folder arrived = judge_child(new_copy, names.new_name);
    if (arrived.kind != Folder::Kind::Ours) return;
    // Nothing inside was reported under the new path: report all of it.
    walk_below_no_follow(
        to,
        [&](const std::string& path, bool is_folder) {
          std::string_view relative = std::string_view(path).substr(arrived.root_size + 1);
          for (const std::string& excluded : excluded_lists_[arrived.scope->excluded]) {
            if (is_path_or_below(relative, excluded)) return false;
          }
          debouncer.add(path, now);
          return is_folder;
        },
        [&](const std::string& folder, int error) { note_unseen(folder, error); });
  }

  // Guarded by `mutex_` (watch() and watch_trees() run on the caller's
  // thread, the rest on the worker).
  std::mutex mutex_;
  UniqueFd fanotify_fd_;  // written by the worker (a swap) and by stop() once the worker has ended
  std::unordered_set<uint64_t> marked_;  // file system ids
  UniqueFd pending_group_;  // a re-arm's group, marked, until the worker swaps it in
  std::unordered_set<uint64_t> pending_marked_;
  bool stopping_ = false;
  std::vector<MarkTarget> targets_;  // what was marked, to mark again on a re-arm
  std::unordered_set<std::string, KeyHash, std::equal_to<>> group_paths_;  // real paths of the group folders
  std::unordered_set<std::pair<uint64_t, uint64_t>, MountHash> mount_ids_;  // (file system, mount) with a descriptor
  std::unordered_map<uint64_t, std::vector<std::string>> mount_paths_;  // file system -> a path on each mount
  std::unordered_map<uint64_t, std::vector<UniqueFd>> open_mounts_;  // opened by mounts_of() during one read
  bool open_mounts_complete_ = true;
  std::vector<std::string> roots_;  // as given, in the order first watched
  std::vector<std::vector<std::string>> excluded_lists_;
  std::unordered_map<std::string, Scope, KeyHash, std::equal_to<>> scopes_;  // real path -> scope
  std::size_t shortest_scope_ = SIZE_MAX;
  std::size_t longest_scope_ = 0;
  std::unordered_map<std::string, Folder, KeyHash, std::equal_to<>> folders_;  // handle key -> folder
  Folder scratch_folder_;
  std::unordered_map<std::string, std::vector<HeldRemoval>, KeyHash, std::equal_to<>> held_removals_;  // by folder
  std::size_t held_count_ = 0;
  std::string event_path_;
  std::string child_path_;
  std::string cookie_real_;              // the cookie folder's real path; empty without one
  std::vector<std::string> unwatched_;   // group folders not marked, until taken

  const unsigned init_flags_;

  // The worker's own.
  bool read_into_empty_ = false;  // the debouncer held nothing before the last read
};

}  // namespace

namespace {

std::unique_ptr<Notifier> create_with_flags(unsigned init_flags, std::chrono::milliseconds debounce,
                                            BatchHandler handler, std::string& error) {
  UniqueFd fanotify_fd(::fanotify_init(init_flags, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  if (!fanotify_fd.is_open()) {
    error = error_text("fanotify_init failed", errno);
    return nullptr;
  }
  UniqueFd wake_fd = make_wake_fd(error);
  if (!wake_fd.is_open()) return nullptr;
  return start_notifier(std::make_unique<FanotifyNotifier>(init_flags, std::move(fanotify_fd), std::move(wake_fd),
                                                           debounce, std::move(handler)),
                        error);
}

}  // namespace

std::unique_ptr<Notifier> create_fanotify_notifier(std::chrono::milliseconds debounce, BatchHandler handler,
                                                   std::string& error) {
  return create_with_flags(kInitFlags, debounce, std::move(handler), error);
}

std::unique_ptr<Notifier> create_bounded_fanotify_notifier(std::chrono::milliseconds debounce, BatchHandler handler,
                                                           std::string& error) {
  return create_with_flags(kBaseInitFlags, debounce, std::move(handler), error);
}

std::string fanotify_refusal(const std::vector<std::string>& folders) {
  const UniqueFd fanotify_fd(::fanotify_init(kInitFlags, O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  if (!fanotify_fd.is_open()) {
    const int failure = errno;
    if (failure == EINVAL) return "fanotify_init: this kernel cannot report entry names and targets (Linux 5.17 or later)";
    return error_text("fanotify_init", failure);
  }
  std::string refusal;
  for (const std::string& folder : folders) {
    if (::fanotify_mark(fanotify_fd.fd(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kEventMask, AT_FDCWD, folder.c_str()) !=
        0) {
      refusal = error_text("fanotify mark on the file system of " + folder, errno);
      break;
    }
  }
  return refusal;
}

}  // namespace norrith
