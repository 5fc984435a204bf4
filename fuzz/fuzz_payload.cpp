// Fuzzes request payload decoding and response payload encoding.
#include "protocol.h"
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  norrith::RequestParams params = norrith::decode_request_payload(payload);
  for (const auto& [name, value] : params) {
    // Query-form values are repaired to UTF-8; dictionary values are cut
    // from valid input, so every value of valid input must be valid.
    if (norrith::is_valid_utf8(payload) && !norrith::is_valid_utf8(value)) std::abort();
    (void)name;
  }
  std::string encoded = norrith::encode_response_payload(payload);
  if (encoded.size() < payload.size() + 10) std::abort();
  return 0;
}
