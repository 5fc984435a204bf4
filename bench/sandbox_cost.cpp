// What confining the extractor worker costs: the same documents parsed by a
// confined and by an unconfined worker, by a worker confined without
// Landlock (opening nothing), and by confined workers when consecutive
// documents belong to different accounts (a fresh worker each time), in
// alternating rounds of one run; and the time one worker takes to enter its
// confinement, with and without Landlock.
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
#include <iterator>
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

enum class Setup { Unconfined, Confined, ConfinedWithoutLandlock, AlternatingAccounts };
constexpr Setup kSetups[] = {Setup::Unconfined, Setup::Confined, Setup::ConfinedWithoutLandlock,
                             Setup::AlternatingAccounts};
constexpr std::size_t kSetupCount = std::size(kSetups);

// Runs in a child process, since the service stays for the process's life:
// microseconds per document over `passes` passes, written to `out`. One
// worker, so that alternating accounts replace it for every document.
[[noreturn]] void measure(Setup setup, const std::vector<Document>& documents, int passes, int out) {
  norrith::ExtractorOptions options = norrith::default_extractor_options();
  options.workers = 1;
  options.confined = setup != Setup::Unconfined;
  if (setup == Setup::ConfinedWithoutLandlock) options.files = norrith::WorkerFiles::None;
  norrith::start_extractor_service(options);
  const char* const accounts[] = {"/storage/alice.macnt/account.web", "/storage/bob.macnt/account.web"};
  std::size_t bytes = 0, sent = 0;
  auto extract = [&](const Document& d) {
    const char* account = accounts[setup == Setup::AlternatingAccounts ? sent++ % 2 : 0];
    bytes += norrith::extract_text_isolated(d.bytes, d.extension, d.name, account).size();
  };
  for (const Document& d : documents) extract(d);
  auto start = Clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    for (const Document& d : documents) extract(d);
  }
  double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                  (static_cast<double>(passes) * static_cast<double>(documents.size()));
  if (bytes == 0) micros = -1;  // nothing was parsed: the figure would mean nothing
  ssize_t written = ::write(out, &micros, sizeof micros);
  ::_exit(written == sizeof micros ? 0 : 1);
}

double run_child(Setup setup, const std::vector<Document>& documents, int passes) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    measure(setup, documents, passes, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  double micros = -1;
  if (::read(pipe_fds[0], &micros, sizeof micros) != sizeof micros) micros = -1;
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return micros;
}

// Microseconds one fresh process takes to enter the confinement.
double entry_cost(norrith::WorkerFiles files) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    auto start = Clock::now();
    std::string error;
    bool entered = norrith::enter_extractor_sandbox(files, error);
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
  std::vector<double> micros[kSetupCount], landlock_ratios, confined_ratios, alternating_ratios, entries,
      entries_without;
  for (int round = 0; round < rounds; ++round) {
    // Each round runs the setups in another order, so drift in load falls on all.
    double value[kSetupCount];
    for (std::size_t i = 0; i < kSetupCount; ++i) {
      const std::size_t setup = (i + static_cast<std::size_t>(round)) % kSetupCount;
      value[setup] = run_child(kSetups[setup], documents, passes);
      if (value[setup] <= 0) {
        std::fprintf(stderr, "a worker parsed nothing (setup %zu)\n", setup);
        return 1;
      }
      micros[setup].push_back(value[setup]);
    }
    confined_ratios.push_back(value[1] / value[0]);
    landlock_ratios.push_back(value[1] / value[2]);
    alternating_ratios.push_back(value[3] / value[1]);
    entries.push_back(entry_cost(norrith::available_worker_files()));
    entries_without.push_back(entry_cost(norrith::WorkerFiles::None));
  }
  const bool landlock = norrith::available_worker_files() == norrith::WorkerFiles::DataFolders;
  std::printf("| Figure | Value | Baseline | Baseline value | Ratio |\n|---|---|---|---|---|\n");
  std::printf("| document through the confined worker (%zu documents x %d passes)%s | %.0f us | unconfined worker | %.0f us "
              "| %.3f |\n",
              documents.size(), passes, landlock ? "" : " (no Landlock here)", median(micros[1]), median(micros[0]),
              median(confined_ratios));
  std::printf("| document through the confined worker | %.0f us | confined without Landlock | %.0f us | %.3f |\n",
              median(micros[1]), median(micros[2]), median(landlock_ratios));
  std::printf("| document of another account than the one before (a fresh worker each) | %.0f us | documents of one "
              "account | %.0f us | %.3f |\n",
              median(micros[3]), median(micros[1]), median(alternating_ratios));
  std::printf("| entering the confinement, once per worker | %.0f us | without Landlock | %.0f us | %.3f |\n",
              median(entries), median(entries_without), median(entries) / median(entries_without));
  return 0;
}
