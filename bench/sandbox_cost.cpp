// What confining the extractor worker costs: the same documents parsed by a
// confined and by an unconfined worker, in alternating rounds of one run,
// and the time one worker takes to enter its confinement.
//
//   sandbox_cost DOCUMENT... [--rounds N] [--passes N]
#include "index/extractor_sandbox.h"
#include "index/extractor_service.h"
#include "fs_util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The documents' bytes, read once: the worker is handed bytes, never a path.
struct Document {
  std::string bytes;
  std::string extension;
  std::string name;
};

std::string extension_of(const std::string& path) {
  std::size_t dot = path.rfind('.');
  return dot == std::string::npos ? "" : path.substr(dot + 1);
}

// Runs in a child process, since the service stays for the process's life:
// microseconds per document over `passes` passes, written to `out`.
[[noreturn]] void measure(bool confined, const std::vector<Document>& documents, int passes, int out) {
  norrith::ExtractorOptions options = norrith::default_extractor_options();
  options.confined = confined;
  norrith::start_extractor_service(options);
  std::size_t bytes = 0;
  for (const Document& d : documents) bytes += norrith::extract_text_isolated(d.bytes, d.extension, d.name).size();
  auto start = Clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    for (const Document& d : documents) bytes += norrith::extract_text_isolated(d.bytes, d.extension, d.name).size();
  }
  double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                  (static_cast<double>(passes) * static_cast<double>(documents.size()));
  if (bytes == 0) micros = -1;  // nothing was parsed: the figure would mean nothing
  ssize_t written = ::write(out, &micros, sizeof micros);
  ::_exit(written == sizeof micros ? 0 : 1);
}

double run_child(bool confined, const std::vector<Document>& documents, int passes) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    measure(confined, documents, passes, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  double micros = -1;
  if (::read(pipe_fds[0], &micros, sizeof micros) != sizeof micros) micros = -1;
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return micros;
}

// Microseconds one fresh process takes to enter the confinement.
double entry_cost() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    auto start = Clock::now();
    std::string error;
    bool entered = norrith::enter_extractor_sandbox(error);
    double micros = entered ? std::chrono::duration<double, std::micro>(Clock::now() - start).count() : -1;
    ::_exit(::write(pipe_fds[1], &micros, sizeof micros) == sizeof micros ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  double micros = -1;
  if (::read(pipe_fds[0], &micros, sizeof micros) != sizeof micros) micros = -1;
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return micros;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Document> documents;
  int rounds = 7;
  int passes = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++i]));
    } else {
      Document d;
      if (!norrith::read_regular_file(argv[i], d.bytes)) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
      d.extension = extension_of(argv[i]);
      d.name = argv[i];
      documents.push_back(std::move(d));
    }
  }
  if (documents.empty()) {
    std::fprintf(stderr, "usage: sandbox_cost DOCUMENT... [--rounds N] [--passes N]\n");
    return 2;
  }
  std::vector<double> confined, unconfined, ratios, entries;
  for (int round = 0; round < rounds; ++round) {
    // Each round starts with the other one, so drift in load falls on both.
    bool confined_first = round % 2 == 0;
    double first = run_child(confined_first, documents, passes);
    double second = run_child(!confined_first, documents, passes);
    double with = confined_first ? first : second;
    double without = confined_first ? second : first;
    if (with <= 0 || without <= 0) {
      std::fprintf(stderr, "a worker parsed nothing (confined %.1f, unconfined %.1f)\n", with, without);
      return 1;
    }
    confined.push_back(with);
    unconfined.push_back(without);
    ratios.push_back(with / without);
    entries.push_back(entry_cost());
  }
  std::printf("| Figure | Value | Baseline | Baseline value | Ratio |\n|---|---|---|---|---|\n");
  std::printf("| document through the confined worker (%zu documents x %d passes) | %.0f us | unconfined worker | %.0f us | %.3f |\n",
              documents.size(), passes, median(confined), median(unconfined), median(ratios));
  std::printf("| entering the confinement, once per worker | %.0f us | | | |\n", median(entries));
  return 0;
}
