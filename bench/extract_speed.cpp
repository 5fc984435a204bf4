// CPU time of text extraction in this process, per document: the reader
// alone, with no worker, no index and no process start, reading the whole
// document (no bound on the characters kept).
//
//   extract_speed DOCUMENT... [--passes N]
// prints one line per document: name, bytes, characters of text, CPU
// microseconds per extraction (the best of N passes; default 20).
#include "index/readers/reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

double cpu_microseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 20;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++i]));
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  norrith::prepare_document_readers();
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t dot = path.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
    const norrith::DocumentReader* reader = norrith::find_reader(extension);
    if (reader == nullptr) continue;
    double best = 1e30;
    std::size_t chars = 0;
    for (int pass = 0; pass < passes; ++pass) {
      const double start = cpu_microseconds();
      norrith::TextSink sink(std::numeric_limits<std::size_t>::max());
      reader->read(bytes, sink, norrith::ExtractLimits{}, 0);
      const std::string text = sink.take().text;
      best = std::min(best, cpu_microseconds() - start);
      chars = 0;
      for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    }
    const std::size_t slash = path.rfind('/');
    std::printf("%s %zu %zu %.0f\n", path.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), bytes.size(),
                chars, best);
  }
  return 0;
}
