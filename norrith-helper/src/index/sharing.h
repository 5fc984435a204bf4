// Sharing settings (access list, access key, locks) from an entry's XML
// sidecar file, found with regular expressions rather than an XML parser.
#pragma once

#include <string>

namespace norrith {

struct SharingMetadata {
  std::string acl;         // compact JSON array text; "" when the sidecar is unreadable
  std::string access_key;  // plain text, possibly empty
  std::string locks;       // compact JSON array text
};

SharingMetadata read_sharing_metadata(const std::string& sidecar_path);

}  // namespace norrith
