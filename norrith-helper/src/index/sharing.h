// Sharing settings (access list, access key, locks) from an entry's XML
// sidecar file, found with regular expressions rather than an XML parser.
// Called by the account indexer and the watcher's change application.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace norrith {

class StorageRoot;

struct SharingMetadata {
  std::string acl;         // compact JSON array text; "" when the sidecar is unreadable
  std::string access_key;  // plain text, possibly empty
  std::string locks;       // compact JSON array text
};

// Reads the sidecar `sidecar_name` in an open folder of the storage (see
// StorageRoot::read_file; `folder_path` is the folder's raw path below the
// root). Never fails. Thread-safe. A sidecar over 4 MiB, or one that is not a
// regular file (a FIFO, a device), counts as unreadable.
SharingMetadata read_sharing_metadata(const StorageRoot& storage, int folder_fd, std::string_view folder_path,
                                      const char* sidecar_name);

// The sharing settings in a sidecar's text: the access list is "" when the
// text is not UTF-8 or over 4 MiB. Each pattern match has its own time limit,
// and all matches over one sidecar a ceiling; a match that runs out of time
// counts as no match and ends that list, with one Warn log line naming the
// sidecar (`name`, its path below the storage root).
SharingMetadata sharing_metadata_of_text(std::string_view text, std::string_view name = "");

// A lock's compact expiry time such as "20240315T120000" (bytes after the
// 15th ignored), taken as UTC; nullopt when it does not read as one.
std::optional<std::chrono::sys_seconds> parse_compact_time(std::string_view value);

}  // namespace norrith
