// Small file-system helpers for the support library: whole-file reads,
// directory checks and directory creation.
#pragma once

#include <cstddef>
#include <string>

namespace norrith {

// Reads a whole regular file (following links). False for directories,
// missing or unreadable files, and files larger than `max_bytes`. Opened
// non-blocking, so that a FIFO or a device in its place fails at once.
bool read_regular_file(const std::string& path, std::string& out,
                       std::size_t max_bytes = static_cast<std::size_t>(1) << 30);

// The same on a descriptor the caller opened (and closes): `fstat` on the
// descriptor decides that it is a regular file before anything is read.
bool read_open_file(int fd, std::string& out, std::size_t max_bytes);

// True when the path names a directory (following links).
bool is_directory(const std::string& path);

// True when something exists at the path (without following a final link).
bool path_exists(const std::string& path);

// Creates the directory and its missing ancestors; failures are ignored.
void create_directories(const std::string& path);

// Joins two path texts with "/" (the second is used as is when absolute).
std::string join_path(const std::string& base, const std::string& name);

// The part of a path before its last "/" ("" when there is none).
std::string parent_directory(const std::string& path);

}  // namespace norrith
