// Recognition through libtesseract; images decoded by Leptonica from memory.
#include "index/readers/ocr.h"

#include "config.h"
#include "text.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

namespace norrith {

namespace {

constexpr std::array kImageFormats = {std::string_view("png"), std::string_view("jpg"), std::string_view("jpeg"),
                                      std::string_view("tif"), std::string_view("tiff")};

// The smallest page worth recognising: below it a picture holds no line of
// body text.
constexpr int kMinPageSide = 16;

struct Engine {
  std::mutex mutex;
  std::unique_ptr<tesseract::TessBaseAPI> api;  // loaded once, kept for the process
  OcrSettings settings;
};

// Never destroyed: threads still running at exit may be recognising, and
// Tesseract's own cache of dictionaries goes at exit before any engine of
// ours could.
Engine& engine() {
  static Engine* shared = new Engine;
  return *shared;
}

void ignore_leptonica_message(const char*) {}

// Tesseract parallelises parts of a page with OpenMP where it was built
// with it. A confined worker may not start threads, and the page's CPU time
// is what counts here: every parallel region runs on the calling thread.
// Looked up at run time, since the build does not link OpenMP itself.
void keep_recognition_single_threaded() {
  using SetLevels = void (*)(int);
  if (auto set_levels = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) {
    set_levels(0);
  }
}

// This process's CPU time; the page bound counts it, not the clock, so that
// a worker waiting for a core at its low priority keeps its pages.
std::chrono::nanoseconds process_cpu_time() {
  struct timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct PageClock {
  std::chrono::nanoseconds deadline;
  bool ran_out = false;
};

// Called by Tesseract between words.
bool page_out_of_time(void* data, int) {
  auto* clock = static_cast<PageClock*>(data);
  if (process_cpu_time() > clock->deadline) clock->ran_out = true;
  return clock->ran_out;
}

// Recognises one page already checked for size; the engine's mutex is held.
void recognise_pix(Engine& e, Pix* pix, std::uint32_t page, std::chrono::nanoseconds started, OcrOutcome& out) {
  if (pixGetWidth(pix) < kMinPageSide || pixGetHeight(pix) < kMinPageSide) {
    ++out.pages_read;
    return;
  }
  PageClock clock{started + e.settings.page_time};
  tesseract::ETEXT_DESC monitor;
  monitor.cancel = page_out_of_time;
  monitor.cancel_this = &clock;
  e.api->SetImage(pix);
  const int resolution = pixGetXRes(pix);
  e.api->SetSourceResolution(resolution >= 70 && resolution <= 2400 ? resolution : kOcrDpi);
  const int status = e.api->Recognize(&monitor);
  if (clock.ran_out || process_cpu_time() > clock.deadline) {
    out.skipped.push_back({page, OcrSkip::Time});
  } else if (status != 0) {
    out.skipped.push_back({page, OcrSkip::Unreadable});
  } else {
    std::unique_ptr<char[]> text(e.api->GetUTF8Text());
    if (text) {
      std::string_view words(text.get());
      if (!out.text.empty() && !words.empty()) out.text += '\n';
      out.text += to_valid_utf8(words);
    }
    ++out.pages_read;
  }
  e.api->Clear();
}

bool fits(Engine& e, double width, double height) {
  return width * height <= static_cast<double>(e.settings.page_megapixels) * 1e6;
}

struct PixRelease {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<Pix, PixRelease>;

// An image's pages: one, or each page of a TIFF, up to the page bound.
void recognise_image(Engine& e, std::string_view document, OcrOutcome& out) {
  const auto* data = reinterpret_cast<const l_uint8*>(document.data());
  l_int32 format = 0, width = 0, height = 0, bits = 0, samples = 0, colormap = 0;
  // The size before decoding: a small file may claim a huge picture.
  if (pixReadHeaderMem(data, document.size(), &format, &width, &height, &bits, &samples, &colormap) != 0) {
    out.skipped.push_back({1, OcrSkip::Unreadable});
    return;
  }
  if (!fits(e, width, height)) {
    out.skipped.push_back({1, OcrSkip::Memory});
    return;
  }
  const bool tiff = format == IFF_TIFF || (format >= IFF_TIFF_PACKBITS && format <= IFF_TIFF_JPEG);
  if (!tiff) {
    const std::chrono::nanoseconds started = process_cpu_time();
    PixPtr pix(pixReadMem(data, document.size()));
    if (!pix) {
      out.skipped.push_back({1, OcrSkip::Unreadable});
    } else {
      recognise_pix(e, pix.get(), 1, started, out);
    }
    return;
  }
  // A TIFF's pages one after the other; the offset turns 0 after the last.
  std::size_t offset = 0;
  for (std::uint32_t page = 1;; ++page) {
    // A page past the bound is not decoded: that there is one is enough.
    if (page > static_cast<std::uint32_t>(e.settings.max_pages)) {
      ++out.pages_beyond;
      return;
    }
    const std::chrono::nanoseconds started = process_cpu_time();
    PixPtr pix(pixReadMemFromMultipageTiff(data, document.size(), &offset));
    if (!pix) {
      out.skipped.push_back({page, OcrSkip::Unreadable});
      return;
    }
    if (!fits(e, pixGetWidth(pix.get()), pixGetHeight(pix.get()))) {
      out.skipped.push_back({page, OcrSkip::Memory});
    } else {
      recognise_pix(e, pix.get(), page, started, out);
    }
    if (offset == 0 || offset >= document.size()) return;
  }
}

std::uint32_t read_u32(std::string_view& in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(in[i])} << (8 * i);
  in.remove_prefix(4);
  return value;
}

void append_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

OcrSettings ocr_settings_from(const Config& config) {
  OcrSettings settings;
  settings.enabled = to_lower(config.get("ocr")) == "on";
  const std::string languages = config.get("ocr_languages");
  // Tesseract's own names: letters, digits, '_' and '+' between them.
  const bool well_formed = !languages.empty() && languages.size() <= 200 &&
                           std::all_of(languages.begin(), languages.end(), [](unsigned char c) {
                             return std::isalnum(c) != 0 || c == '_' || c == '+';
                           });
  if (well_formed) settings.languages = languages;
  const std::int64_t pages = config.get_int("ocr_max_pages", settings.max_pages);
  if (pages > 0 && pages <= 100000) settings.max_pages = static_cast<int>(pages);
  const std::int64_t seconds = config.get_int("ocr_page_seconds", 60);
  if (seconds > 0 && seconds <= 3600) settings.page_time = std::chrono::seconds(seconds);
  const std::int64_t megapixels = config.get_int("ocr_page_megapixels", settings.page_megapixels);
  if (megapixels > 0 && megapixels <= 400) settings.page_megapixels = static_cast<std::uint32_t>(megapixels);
  settings.idle_class = to_lower(config.get("ocr_priority")) != "nice";
  return settings;
}

bool is_ocr_image_format(std::string_view extension) {
  return std::find(kImageFormats.begin(), kImageFormats.end(), extension) != kImageFormats.end();
}

bool is_ocr_format(std::string_view extension) { return extension == "pdf" || is_ocr_image_format(extension); }

bool is_image_only_page_text(std::string_view page_text) {
  std::size_t letters = 0;
  for (unsigned char c : page_text) {
    // ASCII letters and digits, and the first byte of every other character
    // (which a page number or stray marks are not).
    if (std::isalnum(c) != 0 || c >= 0xC0) {
      if (++letters >= kImageOnlyPageMaxChars) return false;
    }
  }
  return true;
}

namespace {

// Tesseract goes on with the languages of a "+" list it finds: each one
// asked for is looked for among those it loaded. False, with `error`, when
// any is missing.
bool all_languages_loaded(tesseract::TessBaseAPI& api, bool initialised, const std::string& languages,
                          std::string& error) {
  std::vector<std::string> loaded;
  if (initialised) api.GetLoadedLanguagesAsVector(&loaded);
  std::string missing;
  std::string_view rest = languages;
  while (!rest.empty()) {
    const std::size_t plus = rest.find('+');
    const std::string_view language = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    if (!language.empty() && std::find(loaded.begin(), loaded.end(), language) == loaded.end()) {
      missing += (missing.empty() ? "" : "+") + std::string(language);
    }
  }
  if (!loaded.empty() && missing.empty()) return true;
  error = "Tesseract cannot load the languages \"" + (missing.empty() ? languages : missing) + "\" (ocr_languages)";
  return false;
}

}  // namespace

bool prepare_ocr(const OcrSettings& settings, std::string& error) {
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.api) {
    const std::string loaded = e.settings.languages;
    e.settings = settings;
    e.settings.languages = loaded;
    return true;
  }
  leptSetStderrHandler(ignore_leptonica_message);
  keep_recognition_single_threaded();
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // The language data from Tesseract's own place (TESSDATA_PREFIX or the
  // packaged tessdata folder), LSTM recognition only.
  const bool initialised = api->Init(nullptr, settings.languages.c_str(), tesseract::OEM_LSTM_ONLY) == 0;
  if (!all_languages_loaded(*api, initialised, settings.languages, error)) return false;
  api->SetPageSegMode(tesseract::PSM_AUTO);
  e.settings = settings;
  e.api = std::move(api);
  return true;
}

bool ocr_languages_installed(const OcrSettings& settings, std::string& error) {
  tesseract::TessBaseAPI api;
  const bool initialised = api.Init(nullptr, settings.languages.c_str(), tesseract::OEM_LSTM_ONLY) == 0;
  return all_languages_loaded(api, initialised, settings.languages, error);
}

bool ocr_prepared() {
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.api != nullptr;
}

int ocr_max_pages() {
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.settings.max_pages;
}

OcrOutcome recognise_document(std::string_view document, std::string_view extension) {
  OcrOutcome out;
  if (document.empty()) return out;
  if (extension == "pdf") {
    if (!ocr_prepared()) return out;
    recognise_pdf_pages(document, out);
    return out;
  }
  if (!is_ocr_image_format(extension)) return out;
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (!e.api) return out;
  recognise_image(e, document, out);
  return out;
}

bool ocr_page_fits(double width_px, double height_px, std::uint32_t page, OcrOutcome& out) {
  Engine& e = engine();
  if (fits(e, width_px, height_px)) return true;
  out.skipped.push_back({page, OcrSkip::Memory});
  return false;
}

std::chrono::nanoseconds ocr_cpu_time() { return process_cpu_time(); }

void recognise_grey_page(const unsigned char* pixels, int width, int height, int stride, int dpi,
                         std::uint32_t page, std::chrono::nanoseconds started, OcrOutcome& out) {
  Engine& e = engine();
  std::lock_guard<std::mutex> lock(e.mutex);
  if (!e.api || width <= 0 || height <= 0) return;
  PixPtr pix(pixCreate(width, height, 8));
  if (!pix) {
    out.skipped.push_back({page, OcrSkip::Memory});
    return;
  }
  pixSetResolution(pix.get(), dpi, dpi);
  // Leptonica keeps 8-bit pixels in 32-bit words, most significant first.
  l_uint32* words = pixGetData(pix.get());
  const l_int32 wpl = pixGetWpl(pix.get());
  for (int y = 0; y < height; ++y) {
    const unsigned char* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    l_uint32* line = words + static_cast<std::size_t>(y) * static_cast<std::size_t>(wpl);
    for (int x = 0; x < width; ++x) SET_DATA_BYTE(line, x, row[x]);
  }
  recognise_pix(e, pix.get(), page, started, out);
}

// Layout: pages read, pages beyond, skipped count, then per skipped page its
// number and reason, then the text; numbers as 4 bytes, least significant first.
std::string encode_ocr_outcome(const OcrOutcome& outcome) {
  std::string out;
  out.reserve(12 + 5 * outcome.skipped.size() + outcome.text.size());
  append_u32(out, outcome.pages_read);
  append_u32(out, outcome.pages_beyond);
  append_u32(out, static_cast<std::uint32_t>(outcome.skipped.size()));
  for (const OcrSkippedPage& skipped : outcome.skipped) {
    append_u32(out, skipped.page);
    out += static_cast<char>(skipped.reason);
  }
  out += outcome.text;
  return out;
}

bool decode_ocr_outcome(std::string_view in, OcrOutcome& outcome) {
  outcome = {};
  if (in.size() < 12) return false;
  outcome.pages_read = read_u32(in);
  outcome.pages_beyond = read_u32(in);
  const std::uint32_t skipped = read_u32(in);
  if (skipped > in.size() / 5) return false;
  outcome.skipped.reserve(skipped);
  for (std::uint32_t i = 0; i < skipped; ++i) {
    const std::uint32_t page = read_u32(in);
    const auto reason = static_cast<OcrSkip>(static_cast<unsigned char>(in[0]));
    in.remove_prefix(1);
    if (reason != OcrSkip::Time && reason != OcrSkip::Memory && reason != OcrSkip::Unreadable) return false;
    outcome.skipped.push_back({page, reason});
  }
  if (!is_valid_utf8(in)) return false;
  outcome.text.assign(in);
  return true;
}

}  // namespace norrith
