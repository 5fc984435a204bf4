// Fuzzes the RTF scanner on the document's bytes.
#include "index/extract.h"
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view document(reinterpret_cast<const char*>(data), size);
  std::string text = norrith::extract_text(document, "rtf");
  if (!norrith::is_valid_utf8(text)) std::abort();
  return 0;
}
