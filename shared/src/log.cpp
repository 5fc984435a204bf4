// Log file: O_APPEND, one write per line (writev(2)) under a lock, local time stamps;
// a log renamed or removed by a rotation is followed by a fresh file.
#include "log.h"

#include "fs_util.h"
#include "log_excerpt.h"
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace norrith {

namespace {

std::mutex log_mutex;
int log_fd = -1;
uint8_t log_threshold = 3;

// What the open descriptor is, to see when the path names something else.
std::string log_path;
dev_t log_device = 0;
ino_t log_inode = 0;
// The second of the last comparison: a burst of lines pays one stat(2) a
// second, and a line written in the second after a rename still lands in
// the renamed file, which a rotation keeps.
std::time_t log_checked_at = 0;

int open_log_file(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void remember_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    log_device = st.st_dev;
    log_inode = st.st_ino;
  }
}

// Under the lock. When the path no longer names the open file (renamed
// away, removed), opens it anew, creating it; when that fails the old file
// stays, so no line is dropped for want of a file.
void follow_rotation() {
  std::time_t now = std::time(nullptr);
  if (now == log_checked_at) return;
  log_checked_at = now;
  struct stat named {};
  if (::stat(log_path.c_str(), &named) == 0 && named.st_dev == log_device && named.st_ino == log_inode) {
    return;
  }
  int fd = open_log_file(log_path);
  if (fd < 0) return;
  ::close(log_fd);
  log_fd = fd;
  remember_identity(fd);
}

const char* level_word(LogLevel level) {
  switch (static_cast<int>(level)) {
    case 1: return "ERROR";
    case 2: return "WARN";
    default: return "INFO";
  }
}

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// Appends the message with every control character as a visible escape, so
// that a value from outside (a file name, a request) can neither end the
// line nor forge the next one. A backslash stays as it is: Windows paths
// must stay readable.
void append_escaped(std::string& line, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t start = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(message[i]);
    if (!is_control(byte)) continue;
    line.append(message.substr(start, i - start));
    start = i + 1;
    switch (byte) {
      case '\n': line.append("\\n"); break;
      case '\r': line.append("\\r"); break;
      case '\t': line.append("\\t"); break;
      default:
        line.append("\\x");
        line.push_back(kHex[byte >> 4]);
        line.push_back(kHex[byte & 0xF]);
    }
  }
  line.append(message.substr(start));
}

}  // namespace

std::string log_excerpt(std::string_view value) { return log_excerpt(value, value.size()); }

std::string log_excerpt(std::string_view start, std::uint64_t size) {
  if (size <= kLogExcerptBytes && start.size() == size) return std::string(start);
  std::string excerpt(utf8_whole_prefix(start.substr(0, kLogExcerptBytes)));
  excerpt.append("\xE2\x80\xA6 (").append(std::to_string(size)).append(" bytes)");
  return excerpt;
}

void log_open(const std::string& path, int64_t threshold) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_threshold = static_cast<uint8_t>(static_cast<uint64_t>(threshold) & 0xFF);
  create_directories(parent_directory(path));
  int fd = open_log_file(path);
  if (fd < 0) return;
  if (log_fd >= 0) {
    ::close(fd);
    return;
  }
  log_fd = fd;
  log_path = path;
  remember_identity(fd);
  log_checked_at = std::time(nullptr);
}

void log_write(std::string_view message, LogLevel level) { log_write({}, message, level); }

void log_write(std::string_view head, std::string_view message, LogLevel level) {
  if (static_cast<int>(level) > log_threshold) return;
  std::lock_guard<std::mutex> lock(log_mutex);
  if (log_fd < 0) return;
  follow_rotation();

  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr ||
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    std::snprintf(stamp, sizeof stamp, "0000-00-00 00:00:00");
  }
  std::string line;
  line.append(stamp).append(" ").append(level_word(level)).append(" ");
  // A message without control characters goes out as it is, beside the
  // formatted start of the line, in the same single write.
  std::string_view tail;
  if (std::none_of(message.begin(), message.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
    append_escaped(line, head);
    tail = message;
  } else {
    line.reserve(line.size() + head.size() + message.size() + 32);
    append_escaped(line, head);
    append_escaped(line, message);
  }
  char newline = '\n';
  iovec parts[3] = {{line.data(), line.size()},
                    {const_cast<char*>(tail.data()), tail.size()},
                    {&newline, 1}};
  iovec* next = parts;
  int count = 3;
  while (count > 0) {
    ssize_t n = ::writev(log_fd, next, count);
    if (n <= 0) break;
    auto written = static_cast<std::size_t>(n);
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
}

}  // namespace norrith
