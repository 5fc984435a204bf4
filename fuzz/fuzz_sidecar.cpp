// Fuzzes the sidecar reader: the input is the sidecar file's content.
#include "index/sharing.h"
#include "json.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norrith::SharingMetadata sharing =
      norrith::sharing_metadata_of_text(std::string_view(reinterpret_cast<const char*>(data), size));
  // Both lists are JSON arrays (the access list is empty for unreadable text).
  if (!sharing.acl.empty() && !norrith::Json::parse(sharing.acl, nullptr, false).is_array()) std::abort();
  if (!norrith::Json::parse(sharing.locks, nullptr, false).is_array()) std::abort();
  return 0;
}
