// Fuzzes the OpenDocument reader: the first input byte picks the member
// (content.xml, styles.xml or meta.xml) that carries the rest.
#include "archive_for_fuzzing.h"
#include "index/extract.h"
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kMembers[] = {"content.xml", "styles.xml", "meta.xml"};
  std::string_view xml(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string document = fuzzing::make_archive({{kMembers[data[0] % 3], xml}});
  if (document.empty()) return 0;
  std::string text = norrith::extract_text(document, "odt");
  if (!norrith::is_valid_utf8(text)) std::abort();
  return 0;
}
