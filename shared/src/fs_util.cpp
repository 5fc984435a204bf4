// File-system helpers on POSIX calls.
#include "fs_util.h"

#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norrith {

bool read_regular_file(const std::string& path, std::string& out, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open()) return false;
  return read_open_file(fd.fd(), out, max_bytes);
}

bool read_open_file(int fd, std::string& out, std::size_t max_bytes) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > max_bytes) {
    return false;
  }
  out.clear();
  // One byte beyond the size: the read that finds the end needs no larger
  // buffer, so a file that keeps its size is read into one allocation.
  out.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      // The file grew since fstat: keep reading until the end, or until it
      // holds more than max_bytes.
      if (filled > max_bytes) return false;
      out.resize(std::min(max_bytes + 1, out.size() * 2 + 4096));
    }
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return true;
}

bool is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

void create_directories(const std::string& path) {
  if (path.empty() || is_directory(path)) return;
  std::string parent = parent_directory(path);
  if (!parent.empty() && parent != path) create_directories(parent);
  ::mkdir(path.c_str(), 0755);
}

std::string join_path(const std::string& base, const std::string& name) {
  if (base.empty() || (!name.empty() && name[0] == '/')) return name;
  std::string joined;
  joined.reserve(base.size() + 1 + name.size());
  joined.append(base);
  if (base.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

std::string parent_directory(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace norrith
