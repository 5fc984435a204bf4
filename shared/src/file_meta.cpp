// Linux implementation: statx relative to directory descriptors, getdents
// through a duplicated descriptor.
#include "file_meta.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norrith {

std::optional<FileMeta> read_file_meta(int directory_fd, const char* name) {
  struct statx info;
  unsigned mask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_INO;
  if (::statx(directory_fd, name, AT_STATX_SYNC_AS_STAT, mask, &info) != 0) return std::nullopt;
  FileMeta meta;
  meta.is_directory = S_ISDIR(info.stx_mode);
  meta.size = static_cast<int64_t>(info.stx_size);
  meta.modified_seconds = info.stx_mtime.tv_sec;
  if (info.stx_mask & STATX_BTIME) meta.created_seconds = info.stx_btime.tv_sec;
  meta.device = (static_cast<uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
  meta.inode = info.stx_ino;
  return meta;
}

std::optional<FileMeta> read_file_meta(const std::string& path) {
  return read_file_meta(AT_FDCWD, path.c_str());
}

DirectoryHandle& DirectoryHandle::operator=(DirectoryHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirectoryHandle::~DirectoryHandle() {
  if (fd_ >= 0) ::close(fd_);
}

DirectoryHandle open_directory(int parent_fd, const char* name) {
  return DirectoryHandle(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool list_directory(int directory_fd, std::vector<std::string>& names) {
  names.clear();
  // fdopendir takes ownership of its descriptor, so it gets a duplicate.
  int fd = ::dup(directory_fd);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  ::rewinddir(dir);
  bool complete = true;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      complete = errno == 0;
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return complete;
}

DirectoryHandle open_directory(const std::string& path) { return open_directory(AT_FDCWD, path.c_str()); }

bool list_directory(const std::string& path, std::vector<std::string>& names) {
  DirectoryHandle handle = open_directory(path);
  return handle.is_open() && list_directory(handle.fd(), names);
}

}  // namespace norrith
