// Optical character recognition (Tesseract) of scanned documents: images
// (PNG, JPEG, TIFF) and the pages of PDFs that have no text layer. Slow work
// (a second or more of CPU per page): it never runs in a refresh, only when
// its caller asks for it, and its engine is loaded once per process before
// the extractor's workers fork, so that a confined worker reads no
// language data itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norrith {

struct Config;

// The `ocr*` settings.
struct OcrSettings {
  bool enabled = false;               // `ocr = on`
  std::string languages = "eng";      // `ocr_languages`, Tesseract's `eng+deu` form
  int max_pages = 50;                 // `ocr_max_pages`: pages recognised per document
  std::chrono::milliseconds page_time{60000};  // `ocr_page_seconds`: CPU time per page
  // `ocr_page_megapixels`: the largest page (as rendered, or as the image
  // holds it) recognised; what a page costs in memory grows with it.
  std::uint32_t page_megapixels = 40;
  // `ocr_priority`: `idle` (the kernel's idle class: a core nothing else
  // wants) or `nice` (nice 19: a small share even on a machine never idle).
  bool idle_class = true;
};

OcrSettings ocr_settings_from(const Config& config);

// Resolution PDF pages are rendered at for recognition.
inline constexpr int kOcrDpi = 300;

// The document formats recognised, by lower-cased extension: "pdf" and the
// images ("png", "jpg", "jpeg", "tif", "tiff").
bool is_ocr_format(std::string_view extension);
bool is_ocr_image_format(std::string_view extension);

// A PDF page counts as image-only (a scan) when its text layer holds fewer
// letters and digits than this.
inline constexpr std::size_t kImageOnlyPageMaxChars = 16;
bool is_image_only_page_text(std::string_view page_text);

// Loads the engine with `settings` for this process: once; a later call
// takes its bounds but keeps the languages first loaded. False, with
// `error`, when any of the languages cannot be loaded (not installed):
// recognition then gives nothing.
bool prepare_ocr(const OcrSettings& settings, std::string& error);
bool ocr_prepared();

// Whether Tesseract finds the settings' languages: loads them and lets them
// go again, leaving this process without an engine. (The helper learns it
// from the extractor's supervisor, which loads the engine once for good.)
bool ocr_languages_installed(const OcrSettings& settings, std::string& error);

// Why a page gave no text.
enum class OcrSkip : std::uint8_t { Time = 1, Memory = 2, Unreadable = 3 };

struct OcrSkippedPage {
  std::uint32_t page = 0;  // 1-based
  OcrSkip reason = OcrSkip::Unreadable;
};

// What recognising one document gave.
struct OcrOutcome {
  std::string text;
  std::uint32_t pages_read = 0;     // pages recognised (skipped ones not counted)
  // Image-only pages past the page bound, not looked at (a TIFF's are
  // not counted: 1 says there are some).
  std::uint32_t pages_beyond = 0;
  std::vector<OcrSkippedPage> skipped;
};

// Recognises the document's scanned pages: every page of an image, the
// image-only pages of a PDF, up to the settings' page bound, each within the
// page time and size. Opens no file. Serialised within a process (one
// engine); nothing without prepare_ocr.
OcrOutcome recognise_document(std::string_view document, std::string_view extension);

// This process's CPU time, by which a page's time is counted.
std::chrono::nanoseconds ocr_cpu_time();

// One page's pixels (8-bit grey, rows `stride` bytes apart) at `dpi`,
// appended to `out`, or its page in `out.skipped`; its time counted from
// `started` (ocr_cpu_time() before it was rendered). For the PDF reader.
void recognise_grey_page(const unsigned char* pixels, int width, int height, int stride, int dpi,
                         std::uint32_t page, std::chrono::nanoseconds started, OcrOutcome& out);
// The page's size check before it is rendered: false (and the page in
// `out.skipped`) when it is larger than the settings allow.
bool ocr_page_fits(double width_px, double height_px, std::uint32_t page, OcrOutcome& out);
int ocr_max_pages();

// The outcome as the extractor worker answers it, and back. The worker's
// answer is untrusted: decoding refuses anything malformed.
std::string encode_ocr_outcome(const OcrOutcome& outcome);
bool decode_ocr_outcome(std::string_view encoded, OcrOutcome& outcome);

// The PDF half, in the PDF reader (poppler): renders the image-only pages.
void recognise_pdf_pages(std::string_view document, OcrOutcome& out);

}  // namespace norrith
