// Fuzzes recognition on an image's bytes: the header check, Leptonica's
// decoders (PNG, JPEG, TIFF pages, and whatever else its format sniffing
// takes) and Tesseract on what they give. Small bounds keep each input quick.
#include "index/readers/ocr.h"
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    norrith::OcrSettings settings;
    settings.enabled = true;
    settings.max_pages = 3;
    settings.page_megapixels = 2;
    settings.page_time = std::chrono::milliseconds(2000);
    std::string error;
    if (!norrith::prepare_ocr(settings, error)) std::abort();  // the fuzzer needs tesseract-ocr-eng
    return true;
  }();
  (void)prepared;
  std::string_view image(reinterpret_cast<const char*>(data), size);
  const norrith::OcrOutcome outcome = norrith::recognise_document(image, "png");
  if (!norrith::is_valid_utf8(outcome.text) || outcome.pages_read + outcome.skipped.size() > 3) std::abort();
  return 0;
}
