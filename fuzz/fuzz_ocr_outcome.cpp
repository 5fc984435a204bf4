// Fuzzes the decoding of a recognition answer, which comes from a worker a
// document may have taken over; what decodes must encode back to the same
// bytes.
#include "index/readers/ocr.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  norrith::OcrOutcome outcome;
  if (norrith::decode_ocr_outcome(answer, outcome) && norrith::encode_ocr_outcome(outcome) != answer) std::abort();
  return 0;
}
