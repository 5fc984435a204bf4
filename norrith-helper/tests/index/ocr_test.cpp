// Recognition of scans: accuracy against the text of the PDFs the scans are
// made of (rendered at 300 dpi by poppler-utils' pdftoppm, wrapped into
// image-only PDFs by img2pdf), the image-only page rule, the page bounds,
// the confined workers, and the worker's answer as the helper decodes it.
#include "config.h"
#include "index/extractor_service.h"
#include "index/readers/ocr.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace norrith {
namespace {

// Words as a search finds them: runs of letters and digits, any case.
std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  for (char ch : text + " ") {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c >= 0x80) {
      word += static_cast<char>(std::tolower(c));
    } else if (!word.empty()) {
      words.insert(word);
      word.clear();
    }
  }
  return words;
}

// The share of `truth`'s words that `found` holds.
double share_found(const std::string& truth, const std::string& found) {
  const std::set<std::string> expected = words_of(truth);
  const std::set<std::string> got = words_of(found);
  if (expected.empty()) return 0;
  const auto hits = std::count_if(expected.begin(), expected.end(), [&](const std::string& w) { return got.contains(w); });
  return static_cast<double>(hits) / static_cast<double>(expected.size());
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string shell_quoted(const std::string& path) { return "'" + path + "'"; }

// The scans of an English text PDF of the corpus, made once: pages 1 and 2
// at 300 dpi as PNGs, and a PDF whose first page is the original's (text)
// and whose second is the scan of page 2.
struct Scans {
  test::TempDir dir;
  bool made = false;
  std::string page_text[3];  // 1-based: the original's text per page
  std::string png1, mixed_pdf;

  Scans() {
    const std::string original = std::string(NORRITH_CORPUS_DIR) + "/license-gpl3.pdf";
    if (!std::filesystem::exists(original)) return;
    png1 = dir.file("page-1.png");
    const std::string png2 = dir.file("page-2.png");
    const std::string scan2 = dir.file("scan-2.pdf");
    const std::string text1 = dir.file("text-1.pdf");
    mixed_pdf = dir.file("mixed.pdf");
    made = run("pdftoppm -r 300 -gray -png -singlefile -f 1 -l 1 " + shell_quoted(original) + " " + shell_quoted(dir.file("page-1"))) &&
           run("pdftoppm -r 300 -gray -png -singlefile -f 2 -l 2 " + shell_quoted(original) + " " + shell_quoted(dir.file("page-2"))) &&
           run("img2pdf -o " + shell_quoted(scan2) + " " + shell_quoted(png2)) &&
           run("pdfseparate -f 1 -l 1 " + shell_quoted(original) + " " + shell_quoted(text1)) &&
           run("pdfunite " + shell_quoted(text1) + " " + shell_quoted(scan2) + " " + shell_quoted(mixed_pdf));
    for (int page = 1; page <= 2 && made; ++page) {
      const std::string out = dir.file("truth-" + std::to_string(page) + ".txt");
      made = run("pdftotext -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + shell_quoted(original) + " " +
                 shell_quoted(out));
      page_text[page] = test::read_file(out);
    }
  }
};

const Scans& scans() {
  static Scans shared;
  return shared;
}

void prepare(OcrSettings settings = {}) {
  std::string error;
  settings.enabled = true;
  ASSERT_TRUE(prepare_ocr(settings, error)) << error;
}

TEST(Ocr, PngOfATextPageGivesItsWords) {
  if (!scans().made) GTEST_SKIP() << "no corpus or no pdftoppm/img2pdf";
  prepare();
  const OcrOutcome outcome = recognise_document(test::read_file(scans().png1), "png");
  EXPECT_EQ(outcome.pages_read, 1u);
  EXPECT_TRUE(outcome.skipped.empty());
  EXPECT_GE(share_found(scans().page_text[1], outcome.text), 0.9);
  // Not a format that is recognised: nothing.
  EXPECT_TRUE(recognise_document(test::read_file(scans().png1), "docx").text.empty());
}

// The confined workers recognise as this process does: the engine they
// inherit needs no file, and recognition no call the confinement refuses.
// Of the mixed PDF only the scanned page is recognised.
bool workers_recognise_the_scanned_page_only() {
  OcrSettings settings;
  settings.enabled = true;
  ExtractorOptions options = default_extractor_options(settings);
  options.workers = 1;
  start_extractor_service(options);
  const OcrAnswer answer =
      recognise_isolated(test::read_file(scans().mixed_pdf), "pdf", "mixed.pdf", "/storage/alice.macnt/account.web");
  const double page2 = share_found(scans().page_text[2], answer.outcome.text);
  // Words of page 1 that page 2 does not have must not come back.
  const std::set<std::string> page1_only = [] {
    std::set<std::string> words = words_of(scans().page_text[1]);
    for (const std::string& w : words_of(scans().page_text[2])) words.erase(w);
    return words;
  }();
  const std::set<std::string> got = words_of(answer.outcome.text);
  const auto leaked = std::count_if(page1_only.begin(), page1_only.end(), [&](const std::string& w) { return got.contains(w); });
  std::fprintf(stderr, "status %d, pages read %u, page 2 words found %.3f, page 1 words %zu of %zu\n",
               static_cast<int>(answer.status), answer.outcome.pages_read, page2, static_cast<std::size_t>(leaked),
               page1_only.size());
  // A few short words of page 1 OCR may still misread into; whole text would be most.
  return answer.status == OcrStatus::Done && answer.outcome.pages_read == 1 && page2 >= 0.9 &&
         static_cast<std::size_t>(leaked) * 10 < page1_only.size();
}

TEST(Ocr, ConfinedWorkersRecogniseTheScannedPagesOfAPdf) {
  if (!scans().made) GTEST_SKIP() << "no corpus or no pdftoppm/img2pdf";
  EXPECT_EXIT(std::_Exit(workers_recognise_the_scanned_page_only() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// With ocr off the workers hold no engine: a scan gets no answer, and
// takes no worker from the documents.
bool workers_without_the_engine_recognise_nothing() {
  ExtractorOptions options = default_extractor_options();
  options.workers = 1;
  start_extractor_service(options);
  const OcrAnswer answer = recognise_isolated(test::read_file(scans().png1), "png", "page-1.png", "alice");
  return answer.status == OcrStatus::Unavailable && answer.outcome.text.empty() &&
         recognise_isolated("x", "docx", "x.docx", "alice").status == OcrStatus::Unavailable;
}

TEST(Ocr, WorkersWithoutTheEngineRecogniseNothing) {
  if (!scans().made) GTEST_SKIP() << "no corpus or no pdftoppm/img2pdf";
  EXPECT_EXIT(std::_Exit(workers_without_the_engine_recognise_nothing() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A PDF of `pages` blank image-free pages of 1 inch square.
std::string blank_pdf(int pages) {
  std::string kids;
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  for (int i = 0; i < pages; ++i) {
    kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] >>");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return test::pdf_of_objects(objects);
}

TEST(Ocr, PagesPastTheBoundAreCountedNotRead) {
  OcrSettings settings;
  settings.max_pages = 2;
  prepare(settings);
  const OcrOutcome outcome = recognise_document(blank_pdf(5), "pdf");
  EXPECT_EQ(outcome.pages_read, 2u);
  EXPECT_EQ(outcome.pages_beyond, 3u);
  EXPECT_TRUE(outcome.skipped.empty());

  // A TIFF of three blank pages: two read, and more there.
  test::TempDir dir;
  const std::string tiff = dir.file("pages.tif");
  for (int page = 0; page < 3; ++page) {
    Pix* pix = pixCreate(64, 64, 1);
    ASSERT_EQ(pixWriteTiff(tiff.c_str(), pix, IFF_TIFF_G4, page == 0 ? "w" : "a"), 0);
    pixDestroy(&pix);
  }
  const OcrOutcome pages = recognise_document(test::read_file(tiff), "tif");
  EXPECT_EQ(pages.pages_read, 2u);
  EXPECT_EQ(pages.pages_beyond, 1u);
  EXPECT_TRUE(pages.skipped.empty());
  prepare();
}

TEST(Ocr, PagesOverTheirSizeOrTimeAreSkipped) {
  if (!scans().made) GTEST_SKIP() << "no corpus or no pdftoppm/img2pdf";
  const std::string png = test::read_file(scans().png1);  // 2481 x 3508 pixels

  OcrSettings small;
  small.page_megapixels = 8;
  prepare(small);
  OcrOutcome outcome = recognise_document(png, "png");
  ASSERT_EQ(outcome.skipped.size(), 1u);
  EXPECT_EQ(outcome.skipped[0].page, 1u);
  EXPECT_EQ(outcome.skipped[0].reason, OcrSkip::Memory);
  EXPECT_EQ(outcome.pages_read, 0u);
  // A page of the PDF is measured before it is rendered.
  outcome = recognise_document(test::read_file(scans().mixed_pdf), "pdf");
  ASSERT_EQ(outcome.skipped.size(), 1u);
  EXPECT_EQ(outcome.skipped[0].page, 2u);
  EXPECT_EQ(outcome.skipped[0].reason, OcrSkip::Memory);

  // No full page of text is recognised in 50 ms of CPU.
  OcrSettings hurried;
  hurried.page_time = std::chrono::milliseconds(50);
  prepare(hurried);
  outcome = recognise_document(png, "png");
  ASSERT_EQ(outcome.skipped.size(), 1u);
  EXPECT_EQ(outcome.skipped[0].reason, OcrSkip::Time);
  EXPECT_TRUE(outcome.text.empty());
  prepare();
}

TEST(Ocr, BrokenImagesGiveNothing) {
  prepare();
  const std::string png_signature = "\x89PNG\r\n\x1a\n";
  for (const std::string& bytes : {std::string("not an image"), png_signature, png_signature + std::string(40, '\xff')}) {
    const OcrOutcome outcome = recognise_document(bytes, "png");
    EXPECT_TRUE(outcome.text.empty());
    EXPECT_EQ(outcome.pages_read, 0u);
    ASSERT_EQ(outcome.skipped.size(), 1u);
    EXPECT_EQ(outcome.skipped[0].reason, OcrSkip::Unreadable);
  }
  // A header that claims a picture of 4 gigapixels is refused before decoding.
  std::string huge = png_signature + std::string("\0\0\0\x0dIHDR\0\1\0\0\0\1\0\0\x08\0\0\0\0", 21) + std::string(64, '\0');
  const OcrOutcome outcome = recognise_document(huge, "png");
  ASSERT_EQ(outcome.skipped.size(), 1u);
  EXPECT_EQ(outcome.skipped[0].reason, OcrSkip::Memory);
}

TEST(Ocr, ImageOnlyPageRule) {
  struct Case {
    const char* text;
    bool image_only;
  };
  const Case cases[] = {
      {"", true},
      {"  \n\f ", true},
      {"12", true},                            // a page number
      {"Page 3 of 10", true},                  // a scanner's footer
      {"Scanned with a phone 2026", false},    // 19 letters and digits
      {"The quick brown fox jumps", false},
      {"\xce\xa4\xce\xbf \xce\xba\xce\xb5\xce\xaf\xce\xbc\xce\xb5\xce\xbd\xce\xbf \xcf\x84\xce\xb7\xcf\x82 \xcf\x83\xce\xb5\xce\xbb\xce\xaf\xce\xb4\xce\xb1\xcf\x82", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_image_only_page_text(c.text), c.image_only) << c.text;
}

TEST(Ocr, WorkerAnswerDecodesOnlyWhenWellFormed) {
  OcrOutcome outcome;
  outcome.text = "Kontoauszug März";
  outcome.pages_read = 3;
  outcome.pages_beyond = 7;
  outcome.skipped = {{2, OcrSkip::Time}, {5, OcrSkip::Memory}};
  const std::string encoded = encode_ocr_outcome(outcome);
  OcrOutcome back;
  ASSERT_TRUE(decode_ocr_outcome(encoded, back));
  EXPECT_EQ(back.text, outcome.text);
  EXPECT_EQ(back.pages_read, 3u);
  EXPECT_EQ(back.pages_beyond, 7u);
  ASSERT_EQ(back.skipped.size(), 2u);
  EXPECT_EQ(back.skipped[1].page, 5u);
  EXPECT_EQ(back.skipped[1].reason, OcrSkip::Memory);

  std::string bad_reason = encoded;
  bad_reason[12 + 4] = 9;
  std::string many_skipped = encoded;
  many_skipped[8] = '\x7f';
  const std::string cases[] = {encoded.substr(0, 11), encoded.substr(0, 20), bad_reason, many_skipped,
                               encoded.substr(0, encoded.size() - 3)};  // cut inside "ä"
  for (const std::string& bad : cases) EXPECT_FALSE(decode_ocr_outcome(bad, back)) << bad.size();
}

TEST(Ocr, Settings) {
  Config config;
  OcrSettings settings = ocr_settings_from(config);
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(settings.languages, "eng");
  EXPECT_EQ(settings.max_pages, 50);
  EXPECT_EQ(settings.page_time, std::chrono::seconds(60));
  config.set("ocr", "On");
  config.set("ocr_languages", "eng+deu");
  config.set("ocr_max_pages", "5");
  config.set("ocr_page_seconds", "20");
  config.set("ocr_page_megapixels", "12");
  settings = ocr_settings_from(config);
  EXPECT_TRUE(settings.enabled);
  EXPECT_EQ(settings.languages, "eng+deu");
  EXPECT_EQ(settings.max_pages, 5);
  EXPECT_EQ(settings.page_time, std::chrono::seconds(20));
  EXPECT_EQ(settings.page_megapixels, 12u);
  // Values that are no such thing keep the defaults; a language list is
  // passed to Tesseract only in its own form.
  config.set("ocr", "yes");
  config.set("ocr_languages", "../../etc/passwd");
  config.set("ocr_max_pages", "0");
  config.set("ocr_page_seconds", "-1");
  config.set("ocr_page_megapixels", "many");
  settings = ocr_settings_from(config);
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(settings.languages, "eng");
  EXPECT_EQ(settings.max_pages, 50);
  EXPECT_EQ(settings.page_time, std::chrono::seconds(60));
  EXPECT_EQ(settings.page_megapixels, 40u);
}

TEST(Ocr, MissingLanguageIsReported) {
  OcrSettings settings;
  settings.languages = "qqq";
  std::string error;
  EXPECT_FALSE(ocr_languages_installed(settings, error));
  EXPECT_NE(error.find("qqq"), std::string::npos);
  // Tesseract itself goes on with the languages of a list it finds.
  settings.languages = "eng+qqq";
  EXPECT_FALSE(ocr_languages_installed(settings, error));
  EXPECT_NE(error.find("\"qqq\""), std::string::npos) << error;
  settings.languages = "eng";
  EXPECT_TRUE(ocr_languages_installed(settings, error));
}

}  // namespace
}  // namespace norrith
