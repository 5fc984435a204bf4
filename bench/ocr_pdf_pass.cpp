// What recognition's own pass over a PDF costs beside the fast reader's:
// with `ocr = on` every PDF is marked, and the background worker loads it
// again and takes each page's text layer to find the image-only pages
// before it renders any. Per PDF (text PDFs: no page to recognise), in
// rounds taken in turn: CPU time of this process for the fast reader's text
// (extract_document) and for recognition's pass (recognise_document, engine
// loaded); medians, and their ratio.
//
//   ocr_pdf_pass PDF... [--rounds N]
#include "index/extract.h"
#include "index/readers/ocr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double cpu_seconds() {
  struct timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<std::string> pdfs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else pdfs.push_back(arg);
  }
  norrith::OcrSettings settings;
  settings.enabled = true;
  std::string error;
  if (!norrith::prepare_ocr(settings, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  norrith::prepare_document_readers();
  std::printf("%-40s %12s %12s %8s %8s\n", "PDF (medians of rounds)", "reader s", "OCR pass s", "ratio", "pages");
  double reader_total = 0, pass_total = 0;
  for (const std::string& path : pdfs) {
    std::ifstream in(path, std::ios::binary);
    const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> reader, pass;
    std::uint32_t recognised = 0;
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        const bool read_first = (k + round) % 2 == 0;
        const double start = cpu_seconds();
        if (read_first) {
          const norrith::DocumentText text = norrith::extract_document(document, "pdf", norrith::kDefaultDocumentText);
          reader.push_back(cpu_seconds() - start);
          if (text.text.empty()) std::fprintf(stderr, "%s: no text\n", path.c_str());
        } else {
          const norrith::OcrOutcome outcome = norrith::recognise_document(document, "pdf");
          pass.push_back(cpu_seconds() - start);
          recognised = outcome.pages_read;
        }
      }
    }
    const double r = median(reader), p = median(pass);
    reader_total += r;
    pass_total += p;
    const std::string name = path.substr(path.rfind('/') + 1);
    std::printf("%-40s %12.3f %12.3f %8.2f %8u\n", name.c_str(), r, p, r > 0 ? p / r : 0.0, recognised);
  }
  std::printf("%-40s %12.3f %12.3f %8.2f\n", "all", reader_total, pass_total,
              reader_total > 0 ? pass_total / reader_total : 0.0);
  return 0;
}
