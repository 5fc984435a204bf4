// Fuzzes the request line splitter and the USER payload rewriting.
#include "line_protocol.h"
#include "protocol.h"
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!norrith::is_valid_utf8(line)) return 0;  // the reader ends input on such lines
  auto request = norrith::split_request_line(line);
  if (!request) {
    if (line.find(' ') != std::string_view::npos) std::abort();
    return 0;
  }
  if (!norrith::is_valid_utf8(request->command) || !norrith::is_valid_utf8(request->rest)) std::abort();
  if (auto payload = norrith::user_request_payload(request->rest)) {
    norrith::decode_request_payload(*payload);
  }
  return 0;
}
