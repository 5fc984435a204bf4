// Sharing settings (access list, access key, locks) from an entry's XML
// sidecar file, found with regular expressions rather than an XML parser.
// Called by the account indexer and the watcher's change application.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace norrith {

struct SharingMetadata {
  std::string acl;         // compact JSON array text; "" when the sidecar is unreadable
  std::string access_key;  // plain text, possibly empty
  std::string locks;       // compact JSON array text
};

// Never fails. Thread-safe. A sidecar over 4 MiB counts as unreadable. Each
// pattern match has its own time limit, and all matches over one sidecar a
// ceiling; a match that runs out of time counts as no match and ends that
// list, with one Warn log line naming the sidecar.
SharingMetadata read_sharing_metadata(const std::string& sidecar_path);

// A lock's compact expiry time such as "20240315T120000" (bytes after the
// 15th ignored), taken as UTC; nullopt when it does not read as one.
std::optional<std::chrono::sys_seconds> parse_compact_time(std::string_view value);

}  // namespace norrith
