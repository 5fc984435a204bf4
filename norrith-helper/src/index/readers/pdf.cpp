// PDF through poppler-cpp, page by page in reading order, serialised.
#include "index/readers/reader.h"

#include "index/readers/ocr.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <unicode/ustring.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>

namespace norrith {

namespace {

// poppler keeps global state that is not safe under concurrent use.
std::mutex pdf_mutex;

void ignore_poppler_message(const std::string&, void*) {}

// The smallest document poppler opens without repairing it: one empty page.
constexpr std::string_view kKeptOpenPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 1 1]>>endobj\n"
    "xref\n0 4\n0000000000 65535 f \n0000000009 00000 n \n0000000052 00000 n \n0000000101 00000 n \n"
    "trailer<</Size 4/Root 1 0 R>>\nstartxref\n160\n%%EOF\n";

// poppler builds its global parameters (font tables, found on disk) when the
// first document opens and frees them when the last one closes: a sixth of
// a worker's time went to that, once per PDF. One tiny document stays open
// for the life of the process so that they are built once. Never freed:
// threads still running at exit may be parsing.
void keep_poppler_initialised() {
  static const poppler::document* kept = poppler::document::load_from_raw_data(
      kKeptOpenPdf.data(), static_cast<int>(kKeptOpenPdf.size()));
  (void)kept;
}

// Once per process, under pdf_mutex.
void prepare_poppler() {
  static const bool prepared = [] {
    poppler::set_debug_error_function(ignore_poppler_message, nullptr);
    keep_poppler_initialised();
    // The first text conversion loads the C library's conversion
    // configuration; later ones use what it loaded.
    poppler::ustring::from_latin1("x").to_utf8();
    return true;
  }();
  (void)prepared;
}

// A page's text, as poppler gives it (UTF-16), into `utf8`: valid UTF-8
// whatever the code units (a lone surrogate becomes U+FFFD). poppler's own
// conversion opens an iconv converter for every page.
void to_utf8(const poppler::ustring& text, std::string& utf8) {
  static_assert(sizeof(poppler::ustring::value_type) == sizeof(UChar));
  utf8.clear();
  // At most three bytes per UTF-16 code unit (a pair gives four for two).
  if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX / 3)) return;
  utf8.resize(text.size() * 3);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(utf8.data(), static_cast<int32_t>(utf8.size()), &length,
                     reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                     &status);
  utf8.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
}

}  // namespace

void prepare_pdf_reader() {
  std::lock_guard<std::mutex> lock(pdf_mutex);
  prepare_poppler();
}

void read_pdf(std::string_view document, TextSink& out, const ExtractLimits&, int) {
  if (document.size() > static_cast<std::size_t>(INT_MAX)) return;
  std::lock_guard<std::mutex> lock(pdf_mutex);
  prepare_poppler();

  std::unique_ptr<poppler::document> pdf(
      poppler::document::load_from_raw_data(document.data(), static_cast<int>(document.size())));
  if (!pdf || pdf->is_locked()) return;

  // Page by page, in reading order (the layout pdftotext gives by default,
  // each page ending with a form feed), stopping once the kept text is held.
  // Whether any page is image-only is decided on the same text as
  // recognition decides it, so a PDF said to have none is one that
  // recognition would read nothing of.
  const int pages = pdf->pages();
  std::string utf8;
  bool scanned = false;
  int read = 0;
  for (; read < pages && !out.full(); ++read) {
    std::unique_ptr<poppler::page> page(pdf->create_page(read));
    if (!page) {
      scanned = true;  // not known: left to recognition
      continue;
    }
    to_utf8(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout), utf8);
    scanned = scanned || is_image_only_page_text(utf8);
    out.text(utf8);
  }
  if (!scanned && read == pages) out.without_scans();
}

void recognise_pdf_pages(std::string_view document, OcrOutcome& out) {
  if (document.size() > static_cast<std::size_t>(INT_MAX)) return;
  std::lock_guard<std::mutex> lock(pdf_mutex);
  prepare_poppler();

  std::unique_ptr<poppler::document> pdf(
      poppler::document::load_from_raw_data(document.data(), static_cast<int>(document.size())));
  if (!pdf || pdf->is_locked()) return;

  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_gray8);
  // Smooth edges read better than the jagged ones of an unsmoothed render.
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  const int pages = pdf->pages();
  const auto bound = static_cast<std::uint32_t>(ocr_max_pages());
  std::uint32_t scanned = 0;
  std::string layer;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(pdf->create_page(i));
    if (!page) continue;
    // The text layer as the fast reader takes it (see read_pdf).
    to_utf8(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout), layer);
    if (!is_image_only_page_text(layer)) continue;
    if (++scanned > bound) {
      ++out.pages_beyond;
      continue;
    }
    const auto number = static_cast<std::uint32_t>(i + 1);
    // The page's size in pixels before it is rendered (points are 1/72 inch).
    const poppler::rectf box = page->page_rect();
    const double scale = kOcrDpi / 72.0;
    if (!ocr_page_fits(box.width() * scale, box.height() * scale, number, out)) continue;
    const std::chrono::nanoseconds started = ocr_cpu_time();
    poppler::image image = renderer.render_page(page.get(), kOcrDpi, kOcrDpi);
    if (!image.is_valid() || image.format() != poppler::image::format_gray8) {
      out.skipped.push_back({number, OcrSkip::Unreadable});
      continue;
    }
    recognise_grey_page(reinterpret_cast<const unsigned char*>(image.const_data()), image.width(), image.height(),
                        image.bytes_per_row(), kOcrDpi, number, started, out);
  }
}

}  // namespace norrith
