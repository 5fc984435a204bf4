// Linux implementation: openat2(RESOLVE_BENEATH) for links and whole paths,
// a component walk where the kernel lacks it, statx and openat with
// O_NOFOLLOW relative to folder descriptors for everything else.
#include "beneath.h"

#include "fs_util.h"
#include "path_parts.h"
#include "unique_fd.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace norrith {

namespace {

// Links followed while resolving one path, as the kernel allows.
constexpr int kMaxLinksPerPath = 40;
// openat2 answers EAGAIN when a rename raced the resolution; a few retries,
// then the component walk decides.
constexpr int kRaceRetries = 3;

// Set once a kernel has answered that it has no openat2.
std::atomic<bool> openat2_missing{false};

// Both a refused climb or absolute target (EXDEV) and a link that was not followed (ELOOP) count
// as links outside the rule. Anything unforeseen, such as EACCES, becomes kUnreadable rather than
// kAbsent, so a failure to look is not taken for a missing entry.
Found found_of_error(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return Found::kAbsent;
    case EXDEV:
    case ELOOP:
      return Found::kNotFollowed;
    default:
      return Found::kUnreadable;
  }
}

// Splits a path into its components, dropping empty ones and ".".
void push_components(std::deque<std::string>& into, std::string_view path, bool at_front) {
  // A range insert keeps the order even at the front: with "x" pending, the target "a/b" gives a,
  // b, x. The deque owns its strings, so the pieces outlive the buffer the path was read into.
  const std::vector<std::string_view> parts = path_components(path);
  into.insert(at_front ? into.begin() : into.end(), parts.begin(), parts.end());
}

// close() may overwrite errno, so the error to report is passed in and set afterwards.
int fail_closing(int fd, int error) {
  if (fd >= 0) ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

// The match is exact: "All" or "none " with a trailing blank also ends as kStorage.
LinkRule link_rule_from_setting(std::string_view value) {
  if (value == "all") return LinkRule::kAll;
  if (value == "none") return LinkRule::kNone;
  return LinkRule::kStorage;
}

int open_beneath_by_walk(int root_fd, std::string_view path, int flags, LinkRule rule) {
  flags |= O_CLOEXEC;
  constexpr int kStep = O_PATH | O_DIRECTORY | O_CLOEXEC;
  std::deque<std::string> pending;
  push_components(pending, path, false);
  // An empty path or "." leaves no component to open, so the root itself is reopened with the
  // caller's flags.
  if (pending.empty()) return ::openat(root_fd, ".", flags);
  // The loop closes `current` at each step; working on a duplicate keeps the caller's root
  // descriptor open.
  int current = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return -1;
  const int no_follow = rule == LinkRule::kAll ? 0 : O_NOFOLLOW;
  int depth = 0;  // folders below the root: ".." may not climb past it
  int links = 0;
  while (!pending.empty()) {
    std::string component = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    if (component == "..") {
      // For "a/../../b" the depth goes 1, 0, and the second ".." is refused here. Under kAll the
      // depth is counted but not enforced.
      if (rule != LinkRule::kAll && depth == 0) return fail_closing(current, EXDEV);
      int parent = ::openat(current, "..", last ? flags : kStep);
      if (parent < 0) return fail_closing(current, errno);
      ::close(current);
      if (last) return parent;
      current = parent;
      --depth;
      continue;
    }
    // Folders on the way are opened with O_PATH, which needs no read permission on them; only the
    // last component gets the caller's flags.
    int next = ::openat(current, component.c_str(), (last ? flags : kStep) | no_follow);
    if (next >= 0 && last && (flags & O_PATH) && no_follow) {
      // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
      struct stat info;
      if (::fstat(next, &info) == 0 && S_ISLNK(info.st_mode)) {
        ::close(next);
        // Turned into a failed open, so that the link is read and resolved below like one met
        // midway.
        next = -1;
        errno = ELOOP;
      }
    }
    if (next >= 0) {
      ::close(current);
      if (last) return next;
      current = next;
      ++depth;
      continue;
    }
    // Saved before readlinkat overwrites it. The error alone does not reveal a link: a step with
    // O_DIRECTORY fails with ENOTDIR on a link as on a plain file, so readlinkat decides.
    const int error = errno;
    if (rule == LinkRule::kAll) return fail_closing(current, error);
    char target[PATH_MAX];
    ssize_t length = ::readlinkat(current, component.c_str(), target, sizeof target);
    if (length < 0) return fail_closing(current, error);  // not a link: the open's own failure
    // The count covers the whole path, links met inside targets included, which ends cycles: the
    // 40th link is still followed, the 41st fails.
    if (rule == LinkRule::kNone || ++links > kMaxLinksPerPath) return fail_closing(current, ELOOP);
    // readlinkat cuts silently, so a completely filled buffer may hold only part of the target and
    // is not used.
    if (length == 0 || static_cast<std::size_t>(length) == sizeof target) return fail_closing(current, ENOENT);
    // Refused even if the absolute target lies inside the root, as RESOLVE_BENEATH does too.
    if (target[0] == '/') return fail_closing(current, EXDEV);
    // The target's components stand in for the link, resolved from the
    // folder holding it.
    push_components(pending, std::string_view(target, static_cast<std::size_t>(length)), true);
    if (pending.empty()) {  // a link to "." names the folder holding it
      int here = ::openat(current, ".", flags);
      return here >= 0 ? (::close(current), here) : fail_closing(current, errno);
    }
  }
  return fail_closing(current, ENOENT);  // not reached: the last component returns
}

int open_beneath(int root_fd, std::string_view path, int flags, LinkRule rule) {
  // openat2 would refuse an empty path, which here means the root. PATH_MAX counts the terminating
  // zero, so a path of exactly that length no longer fits.
  if (path.empty() || path.size() >= PATH_MAX) return open_beneath_by_walk(root_fd, path, flags, rule);
  const std::string text(path);
  if (rule == LinkRule::kAll) {
    int fd = ::openat(root_fd, text.c_str(), flags | O_CLOEXEC);
    if (fd < 0 && errno == ENAMETOOLONG) return open_beneath_by_walk(root_fd, path, flags, rule);
    return fd;
  }
  if (!openat2_missing) {
    // Zeroed because the kernel rejects a non-zero mode when no file is created.
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (rule == LinkRule::kNone ? RESOLVE_NO_SYMLINKS : 0);
    // Four attempts in all: the first and three retries.
    for (int attempt = 0; attempt <= kRaceRetries; ++attempt) {
      long fd = ::syscall(SYS_openat2, root_fd, text.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EAGAIN) continue;
      if (errno == ENOSYS) {
        // Shared by all threads and never reset, so later calls go straight to the walk.
        openat2_missing = true;
        break;
      }
      if (errno == ENAMETOOLONG) break;
      // Other errors are final answers; EXDEV and ELOOP among them already state the rule's
      // verdict.
      return -1;
    }
  }
  return open_beneath_by_walk(root_fd, path, flags, rule);
}

StorageRoot::StorageRoot(const std::string& root_path, LinkRule rule)
    : root_(open_directory(root_path)), rule_(rule) {}

int StorageRoot::open_link(int folder_fd, std::string_view folder_path, const char* name, int flags) const {
  switch (rule_) {
    case LinkRule::kAll:
      return ::openat(folder_fd, name, flags | O_CLOEXEC);
    case LinkRule::kNone:
      errno = ELOOP;
      return -1;
    case LinkRule::kStorage:
      break;
  }
  // Resolved from the root, not from `folder_fd`: a link Docs/a to "../b" stays inside the
  // storage, but would count as an escape if Docs were the starting point.
  std::string path;
  path.reserve(folder_path.size() + 1 + std::char_traits<char>::length(name));
  path.append(folder_path);
  if (!path.empty()) path.push_back('/');
  path.append(name);
  return open_beneath(root_.fd(), path, flags, rule_);
}

// `is_link` stays true for a followed link while `meta` is replaced by its target's. After a
// failure `meta` may still describe the link itself, so it counts only with kEntry.
Lookup StorageRoot::look_up(int folder_fd, std::string_view folder_path, const char* name) const {
  Lookup result;
  if (!stat_at(folder_fd, name, AT_SYMLINK_NOFOLLOW, result.meta, result.is_link)) {
    result.found = found_of_error(errno);
    return result;
  }
  if (!result.is_link) {
    result.found = Found::kEntry;
    return result;
  }
  bool target_is_link = false;
  if (rule_ == LinkRule::kAll) {
    result.found = stat_at(folder_fd, name, 0, result.meta, target_is_link) ? Found::kEntry : found_of_error(errno);
    return result;
  }
  // O_PATH neither needs read permission on the target nor opens a device or FIFO for real. Taking
  // the metadata from this descriptor ties it to the very object the rule admitted.
  UniqueFd target(open_link(folder_fd, folder_path, name, O_PATH));
  if (!target.is_open()) {
    result.found = found_of_error(errno);
    return result;
  }
  result.found = stat_at(target.fd(), "", AT_EMPTY_PATH, result.meta, target_is_link) ? Found::kEntry
                                                                                        : found_of_error(errno);
  return result;
}

DirectoryHandle StorageRoot::open_folder(int folder_fd, std::string_view folder_path, const char* name,
                                         bool is_link) const {
  if (!is_link) return DirectoryHandle(::openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return DirectoryHandle(open_link(folder_fd, folder_path, name, O_RDONLY | O_DIRECTORY));
}

DirectoryHandle StorageRoot::open_folder(std::string_view path) const {
  if (!root_.is_open()) {
    // Set by hand, since no system call has failed here to leave a reason in errno.
    errno = EBADF;
    return DirectoryHandle();
  }
  return DirectoryHandle(open_beneath(root_.fd(), path, O_RDONLY | O_DIRECTORY, rule_));
}

bool StorageRoot::read_file(int folder_fd, std::string_view folder_path, const char* name, std::size_t max_bytes,
                            std::string& out) const {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK;
  UniqueFd fd(::openat(folder_fd, name, kFlags | O_NOFOLLOW | O_CLOEXEC));
  // A link shows itself by ELOOP, so plain files cost a single open. Under kNone open_link fails
  // again and the result is false.
  if (!fd.is_open() && errno == ELOOP) fd.reset(open_link(folder_fd, folder_path, name, kFlags));
  if (!fd.is_open()) return false;
  return read_open_file(fd.fd(), out, max_bytes);
}

}  // namespace norrith
