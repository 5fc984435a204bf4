// Fuzzes the sidecar reader: the input is the sidecar file's content.
#include "index/sharing.h"
#include "json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/dev/shm/norrith-fuzz-sidecar-" + std::to_string(::getpid()) + ".meta";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  norrith::SharingMetadata sharing = norrith::read_sharing_metadata(path);
  // Both lists are JSON arrays (the access list is empty for unreadable text).
  if (!sharing.acl.empty() && !norrith::Json::parse(sharing.acl, nullptr, false).is_array()) std::abort();
  if (!norrith::Json::parse(sharing.locks, nullptr, false).is_array()) std::abort();
  return 0;
}
