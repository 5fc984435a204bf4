// Fuzzes mailbox name decoding and the strict base64 decoder.
#include "text.h"
#include "utf7.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  std::string decoded = norrith::decode_mailbox_name(name);
  // Decoding never turns valid text into invalid text.
  if (norrith::is_valid_utf8(name) && !norrith::is_valid_utf8(decoded)) std::abort();
  if (name.find('&') == std::string_view::npos && decoded != name) std::abort();
  norrith::decode_base64_strict(name);
  return 0;
}
