// Builds a stored ZIP archive of named members for the fuzz targets of the
// archive formats, so that the fuzzer's bytes land in one XML member.
#pragma once

#include "fs_util.h"

#include <zip.h>

#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fuzzing {

// The archive's bytes; "" when it could not be made.
inline std::string make_archive(const std::vector<std::pair<std::string, std::string_view>>& members) {
  static const std::string path = "/dev/shm/norrith-fuzz-archive-" + std::to_string(::getpid()) + ".zip";
  ::unlink(path.c_str());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return "";
  for (const auto& [name, bytes] : members) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
    if (index < 0) {
      zip_source_free(source);
      zip_discard(archive);
      return "";
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return "";
  }
  std::string document;
  if (!norrith::read_regular_file(path, document)) return "";
  return document;
}

}  // namespace fuzzing
