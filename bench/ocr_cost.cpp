// What recognising a scanned page costs, beside the `tesseract` command on
// the same page: the pages of text PDFs rendered at 300 dpi (pdftoppm, grey
// PNG) and wrapped into image-only PDFs (img2pdf). Per page and round, in
// turn: the helper's recognition of the PNG, of the image-only PDF (poppler
// renders the page itself), the command on the PNG as installed (OpenMP
// threads), and the command with OMP_THREAD_LIMIT=1 (one thread, as the
// helper's recognition runs). CPU time (user + system) of this process
// around the helper's call, of the child for the command. Also the share of
// each page's words (pdftotext of the original) that each gives.
//
//   ocr_cost PDF... [--pages N] [--rounds N]
// Exits 1 when the helper's CPU per page exceeds 1.1 x the command's.
#include "index/readers/ocr.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double seconds(const struct timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double self_cpu() {
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the command; its CPU time, its standard output in `out`.
double child_cpu(const std::vector<std::string>& argv, bool one_thread, const std::string& out_path) {
  std::fflush(stdout);  // the child's freopen would write it out again
  pid_t pid = ::fork();
  if (pid == 0) {
    if (one_thread) ::setenv("OMP_THREAD_LIMIT", "1", 1);
    std::FILE* out = std::freopen(out_path.c_str(), "w", stdout);
    std::FILE* err = std::freopen("/dev/null", "w", stderr);
    (void)out;
    (void)err;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(2);
  }
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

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

double share_found(const std::string& truth, const std::string& found) {
  const std::set<std::string> expected = words_of(truth), got = words_of(found);
  if (expected.empty()) return 1;
  const auto hits = std::count_if(expected.begin(), expected.end(), [&](const std::string& w) { return got.contains(w); });
  return static_cast<double>(hits) / static_cast<double>(expected.size());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Page {
  std::string name, png, pdf, truth;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> originals;
  int pages_per_pdf = 2, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pages" && i + 1 < argc) {
      pages_per_pdf = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      originals.push_back(arg);
    }
  }
  if (originals.empty() || pages_per_pdf < 1 || rounds < 1) {
    std::fprintf(stderr, "usage: ocr_cost PDF... [--pages N] [--rounds N]\n");
    return 2;
  }
  char pattern[] = "/tmp/ocr-cost-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::string dir = pattern;

  std::vector<Page> pages;
  for (const std::string& original : originals) {
    const std::string stem = std::filesystem::path(original).stem().string();
    for (int n = 1; n <= pages_per_pdf; ++n) {
      Page page;
      page.name = stem + " p" + std::to_string(n);
      const std::string base = dir + "/" + stem + "-" + std::to_string(n);
      page.png = base + ".png";
      page.pdf = base + ".pdf";
      const std::string p = std::to_string(n);
      if (!run("pdftoppm -r 300 -gray -png -singlefile -f " + p + " -l " + p + " '" + original + "' '" + base + "'") ||
          !run("img2pdf -o '" + page.pdf + "' '" + page.png + "'") ||
          !run("pdftotext -f " + p + " -l " + p + " '" + original + "' '" + base + ".txt'")) {
        std::fprintf(stderr, "cannot render %s (pdftoppm, img2pdf, pdftotext)\n", page.name.c_str());
        return 2;
      }
      page.truth = read_file(base + ".txt");
      pages.push_back(page);
    }
  }

  norrith::OcrSettings settings;
  settings.enabled = true;
  std::string error;
  if (!norrith::prepare_ocr(settings, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }

  std::printf("%-26s %10s %10s %10s %10s %7s %7s   %s\n", "page (300 dpi)", "helper PNG", "helper PDF", "tesseract",
              "tess 1 thr", "ratio", "ratio1", "words found: helper / tesseract");
  double sum_png = 0, sum_pdf = 0, sum_cli = 0, sum_cli1 = 0;
  for (const Page& page : pages) {
    const std::string png = read_file(page.png), pdf = read_file(page.pdf);
    std::vector<double> ours_png, ours_pdf, cli, cli1;
    std::string our_text, cli_text;
    const std::string cli_out = dir + "/cli.txt";
    const std::vector<std::string> command = {"tesseract", page.png, "stdout", "--oem", "1", "-l", "eng"};
    for (int round = 0; round < rounds; ++round) {
      double start = self_cpu();
      our_text = norrith::recognise_document(png, "png").text;
      ours_png.push_back(self_cpu() - start);
      start = self_cpu();
      (void)norrith::recognise_document(pdf, "pdf");
      ours_pdf.push_back(self_cpu() - start);
      cli.push_back(child_cpu(command, false, cli_out));
      cli_text = read_file(cli_out);
      cli1.push_back(child_cpu(command, true, cli_out));
    }
    const double a = median(ours_png), b = median(ours_pdf), c = median(cli), d = median(cli1);
    sum_png += a;
    sum_pdf += b;
    sum_cli += c;
    sum_cli1 += d;
    std::printf("%-26s %9.2fs %9.2fs %9.2fs %9.2fs %7.2f %7.2f   %.3f / %.3f\n", page.name.c_str(), a, b, c, d, a / c,
                a / d, share_found(page.truth, our_text), share_found(page.truth, cli_text));
  }
  const double n = static_cast<double>(pages.size());
  const double ratio = sum_png / sum_cli;
  std::printf("%-26s %9.2fs %9.2fs %9.2fs %9.2fs %7.2f %7.2f   (target: helper PNG <= 1.1 x tesseract)\n",
              "mean per page", sum_png / n, sum_pdf / n, sum_cli / n, sum_cli1 / n, ratio, sum_png / sum_cli1);
  std::filesystem::remove_all(dir);
  return ratio <= 1.1 ? 0 : 1;
}
