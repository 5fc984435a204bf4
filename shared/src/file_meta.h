// File metadata and directory listing, the file-system calls of the walk and
// of change application, kept behind one small interface.
#pragma once

#include "unique_fd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norrith {

struct FileMeta {
  bool is_directory = false;
  int64_t size = 0;
  int64_t modified_seconds = 0;
  std::optional<int64_t> created_seconds;  // absent when the file system keeps none
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Metadata following links, relative to an open directory, or of a path.
// Nothing when it cannot be read.
std::optional<FileMeta> read_file_meta(int directory_fd, const char* name);

// One statx relative to an open directory with `at_flags` (AT_SYMLINK_NOFOLLOW,
// AT_EMPTY_PATH). False with errno set when it fails; `is_link` tells whether
// what was looked at is a link itself.
bool stat_at(int directory_fd, const char* name, int at_flags, FileMeta& meta, bool& is_link);
std::optional<FileMeta> read_file_meta(const std::string& path);

// An open directory descriptor that closes itself.
using DirectoryHandle = UniqueFd;

// Opens a directory (following links) relative to an open directory, or by path.
DirectoryHandle open_directory(int parent_fd, const char* name);
DirectoryHandle open_directory(const std::string& path);

// The names of one directory listing packed into one buffer, for walks that
// list many folders without an allocation per name. Each name is followed by
// a NUL, so that it can be handed to the *at calls as it stands.
class NameList {
 public:
  void clear() {
    bytes_.clear();
    starts_.clear();
  }
  void add(std::string_view name) {
    starts_.push_back(bytes_.size());
    bytes_.append(name).push_back('\0');
  }
  std::size_t size() const { return starts_.size(); }
  // Valid until the next `add` or `clear`.
  std::string_view operator[](std::size_t i) const {
    std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
    return std::string_view(bytes_).substr(starts_[i], end - starts_[i] - 1);
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> starts_;
};

// The names in a directory, in the file system's order, without "." and "..".
// False when the directory cannot be listed completely.
bool list_directory(int directory_fd, NameList& names);
bool list_directory(int directory_fd, std::vector<std::string>& names);

// Lists a directory by path; false when it cannot be listed.
bool list_directory(const std::string& path, std::vector<std::string>& names);

}  // namespace norrith
