// Reaching an account's index folder and checking the database files in it.
// The folder is reached one component at a time from the account directory,
// never through a link, and the database files must be plain regular files:
// the index folder usually lies inside the user's own storage, and a link
// planted there must not send the index's writes into another account or out
// of the storage. The files hold access keys, so they are kept private (0600).
#pragma once

#include "file_meta.h"

#include <string>

namespace norrith {

struct Config;

// Whether missing index folders and a missing database file are created.
enum class IndexCreation { Create, ExistingOnly };

struct IndexFolder {
  DirectoryHandle directory;  // open while the index is in use
  std::string path;           // the folder's own path, free of links (for SQLite)
  std::string error;          // why the folder cannot be used safely; "" when it can
};

// Opens the index folder of the account whose directory is
// `account_directory` (the `indexdir` setting, relative to it). The account
// directory itself must exist; it is never created, nor the storage root
// ("account.web") when the index lies inside it. With `Create`, missing
// folders below are made with mode 0700. A missing folder with
// `ExistingOnly` gives neither a directory nor an error. An absolute
// `indexdir` is the administrator's own location and is opened as it stands.
IndexFolder open_index_folder(const Config& config, const std::string& account_directory, IndexCreation creation);

// The database file's name in the index folder, and its companions.
inline constexpr const char* kDatabaseName = "files.db";

// Checks `files.db`, `files.db-wal` and `files.db-shm` in the open folder:
// each that exists must be a regular file with no other name, and its mode
// is narrowed to 0600. With `Create` a missing `files.db` is created empty
// with mode 0600 (SQLite gives its companions the database's mode). Sets
// `exists` to whether `files.db` is there afterwards. The reason of a
// refusal, or "".
std::string check_database_files(int folder_fd, IndexCreation creation, bool& exists);

}  // namespace norrith
