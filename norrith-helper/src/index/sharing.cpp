// Placeholder until sidecar reading lands.
#include "index/sharing.h"
namespace norrith {
SharingMetadata read_sharing_metadata(const std::string&) { return {"", "", "[]"}; }
}  // namespace norrith
