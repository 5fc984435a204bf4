// Index folder: openat with O_NOFOLLOW per component; the database files
// looked at through O_PATH descriptors, which take no part in SQLite's
// POSIX locks (closing an ordinary descriptor of the database would drop the
// locks this process's connections hold on it).
#include "index/index_folder.h"

#include "config.h"
#include "fs_util.h"
#include "path_parts.h"
#include "unique_fd.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <string_view>
#include <vector>

namespace norrith {

namespace {

constexpr const char* kDefaultIndexDir = "account.web/private/index";
constexpr const char* kStorageRootName = "account.web";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Serialises the creation of a database file with every other check, so that
// the descriptor used to create it is closed before any connection of this
// process can hold a lock on the file.
std::mutex creation_mutex;

std::string describe_errno(int error) { return std::strerror(error); }

// The components of a relative folder, "." dropped; false when one climbs
// out with "..".

// The folder's path as the kernel knows it (no link in it), or "".
std::string path_of_descriptor(int fd) {
  char buffer[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0 || buffer[0] != '/') return "";
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

IndexFolder open_index_folder(const Config& config, const std::string& account_directory, IndexCreation creation) {
  IndexFolder folder;
  const std::string indexdir = config.get_or("indexdir", kDefaultIndexDir);
  if (indexdir[0] == '/') {
    if (creation == IndexCreation::Create) create_directories(indexdir);
    folder.directory = open_directory(indexdir);
    if (folder.directory.is_open()) {
      folder.path = path_of_descriptor(folder.directory.fd());
      if (folder.path.empty()) folder.path = indexdir;
    } else if (errno != ENOENT || creation == IndexCreation::Create) {
      folder.error = "index folder " + indexdir + ": " + describe_errno(errno);
    }
    return folder;
  }

  std::vector<std::string> parts;
  if (std::optional<std::vector<std::string_view>> collapsed = collapsed_components(indexdir)) {
    parts.assign(collapsed->begin(), collapsed->end());
  }
  if (parts.empty()) {
    folder.error = "indexdir " + indexdir + " does not lie below the account directory";
    return folder;
  }
  DirectoryHandle current(::open(account_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.is_open()) {
    // An account deleted or renamed meanwhile has no index to open.
    if (errno != ENOENT) folder.error = "account directory " + account_directory + ": " + describe_errno(errno);
    return folder;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    int fd = ::openat(current.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      const bool storage_root = i == 0 && parts[i] == kStorageRootName;
      if (creation != IndexCreation::Create || storage_root) return folder;  // nothing to open, nothing wrong
      if (::mkdirat(current.fd(), name, kFolderMode) != 0 && errno != EEXIST) {
        folder.error = "cannot create index folder " + parts[i] + ": " + describe_errno(errno);
        return folder;
      }
      fd = ::openat(current.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int error = errno;
      folder.error = "index folder component " + parts[i] +
                     (error == ELOOP || error == ENOTDIR ? std::string(" is a link or not a folder")
                                                         : ": " + describe_errno(error));
      return folder;
    }
    current = DirectoryHandle(fd);
  }
  folder.path = path_of_descriptor(current.fd());
  if (folder.path.empty()) {
    std::string joined = account_directory;
    for (const std::string& part : parts) joined = join_path(joined, part);
    folder.path = joined;
  }
  folder.directory = std::move(current);
  return folder;
}

std::string check_database_files(int folder_fd, IndexCreation creation, bool& exists) {
  std::lock_guard<std::mutex> lock(creation_mutex);
  exists = false;
  const std::string database = kDatabaseName;
  for (const std::string& name : {database, database + "-wal", database + "-shm"}) {
    UniqueFd fd(::openat(folder_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open() && errno == ENOENT && name == database && creation == IndexCreation::Create) {
      UniqueFd created(::openat(folder_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
      created.reset();  // empty: SQLite makes it a database
      fd.reset(::openat(folder_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.is_open()) {
      if (errno == ENOENT) continue;
      return name + ": " + describe_errno(errno);
    }
    struct stat info;
    std::string refusal;
    if (::fstat(fd.fd(), &info) != 0) {
      refusal = name + ": " + describe_errno(errno);
    } else if (!S_ISREG(info.st_mode)) {
      refusal = name + (S_ISLNK(info.st_mode) ? " is a link" : " is not a regular file");
    } else if (info.st_nlink > 1) {
      refusal = name + " has other names (hard links)";
    } else if ((info.st_mode & 07777) != kFileMode) {
      // An index written by an older build: the access keys become private.
      std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd.fd());
      ::chmod(by_descriptor.c_str(), kFileMode);
    }
    if (!refusal.empty()) return refusal;
    if (name == database) exists = true;
  }
  return "";
}

}  // namespace norrith
