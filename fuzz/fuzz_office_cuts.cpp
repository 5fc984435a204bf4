// Fuzzes the docx, xlsx and pptx element cuts: the first input byte picks
// the format, the rest is the XML member an archive made here carries.
#include "fs_util.h"
#include "index/extract.h"
#include "text.h"

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct Format {
  const char* extension;
  const char* member;
};

constexpr Format kFormats[] = {
    {"docx", "word/document.xml"},
    {"xlsx", "xl/sharedStrings.xml"},
    {"pptx", "ppt/slides/slide1.xml"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Format& format = kFormats[data[0] % 3];
  static const std::string base = "/dev/shm/norrith-fuzz-office-" + std::to_string(::getpid());
  std::string path = base + "." + format.extension;
  ::unlink(path.c_str());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return 0;
  zip_source_t* source = zip_source_buffer(archive, data + 1, size - 1, 0);
  if (source == nullptr || zip_file_add(archive, format.member, source, ZIP_FL_OVERWRITE) < 0) {
    zip_source_free(source);
    zip_discard(archive);
    return 0;
  }
  zip_set_file_compression(archive, 0, ZIP_CM_STORE, 0);
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return 0;
  }
  std::string document;
  if (!norrith::read_regular_file(path, document)) return 0;
  std::string text = norrith::extract_text(document, format.extension);
  if (!norrith::is_valid_utf8(text)) std::abort();
  if (text.size() > size + 8) std::abort();  // pieces joined by one space never outgrow the member
  return 0;
}
