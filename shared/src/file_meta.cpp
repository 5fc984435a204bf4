// Linux implementation: statx relative to directory descriptors, getdents64
// straight into a buffer.
#include "file_meta.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norrith {

// Metadata and listings are read relative to directory descriptors, and the path overloads reduce
// to the same calls, through `AT_FDCWD` or a handle opened for the purpose. Both `read_file_meta`
// forms end in `stat_at`, and the listing forms end in the `NameList` one, which alone talks to
// the kernel. Listing moves the descriptor's read position, so one descriptor must not be listed
// by two threads at once.
bool stat_at(int directory_fd, const char* name, int at_flags, FileMeta& meta, bool& is_link) {
  struct statx info;
  unsigned mask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_INO;
  if (::statx(directory_fd, name, AT_STATX_SYNC_AS_STAT | at_flags, mask, &info) != 0) return false;
  is_link = S_ISLNK(info.stx_mode);
  meta.is_directory = S_ISDIR(info.stx_mode);
  meta.size = static_cast<int64_t>(info.stx_size);
  meta.modified_seconds = info.stx_mtime.tv_sec;
  // Major number in the upper half, minor in the lower: 8 and 1 give 0x800000001. Together with
  // the inode this identifies a file.
  meta.device = (static_cast<uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
  meta.inode = info.stx_ino;
  // The caller may reuse `meta`, so an earlier file's creation time must not survive when
  // `stx_mask` says that none was supplied.
  meta.created_seconds.reset();
  if (info.stx_mask & STATX_BTIME) meta.created_seconds = info.stx_btime.tv_sec;
  return true;
}

std::optional<FileMeta> read_file_meta(int directory_fd, const char* name) {
  FileMeta meta;
  bool is_link = false;
  // Flags of 0 follow a final link, so a dangling link yields nothing.
  if (!stat_at(directory_fd, name, 0, meta, is_link)) return std::nullopt;
  return meta;
}

std::optional<FileMeta> read_file_meta(const std::string& path) {
  return read_file_meta(AT_FDCWD, path.c_str());
}

DirectoryHandle open_directory(int parent_fd, const char* name) {
  return DirectoryHandle(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool list_directory(int directory_fd, NameList& names) {
  names.clear();
  // Straight getdents64 on the descriptor itself: no duplicate descriptor and
  // no DIR buffer per folder. Rewinding makes a second listing whole too.
  if (::lseek(directory_fd, 0, SEEK_SET) != 0) return false;
  // The records are read in place through a `dirent64` pointer, so the buffer needs that type's
  // alignment.
  alignas(struct dirent64) char buffer[32 * 1024];
  for (;;) {
    ssize_t filled = ::getdents64(directory_fd, buffer, sizeof buffer);
    if (filled == 0) return true;
    if (filled < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t offset = 0; offset < filled;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      // Advance before the "." and ".." test: its `continue` would otherwise meet the same record
      // forever.
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      names.add(name);
    }
  }
}

bool list_directory(int directory_fd, std::vector<std::string>& names) {
  NameList listed;
  // After a failure partway, the names read so far are still copied out, so callers must check the
  // result before taking the list as whole.
  bool complete = list_directory(directory_fd, listed);
  names.clear();
  names.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) names.emplace_back(listed[i]);
  return complete;
}

DirectoryHandle open_directory(const std::string& path) { return open_directory(AT_FDCWD, path.c_str()); }

bool list_directory(const std::string& path, std::vector<std::string>& names) {
  DirectoryHandle handle = open_directory(path);
  return handle.is_open() && list_directory(handle.fd(), names);
}

}  // namespace norrith
