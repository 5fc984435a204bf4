// Linux implementation of the process-level platform calls.
#include "platform.h"

#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace norrith {

std::string executable_path() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink cuts a long path without an error and adds no terminator, so a completely filled
  // buffer counts as failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return "";
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string current_directory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return "";
  return buffer;
}

void silence_standard_error() {
  // Started with descriptor 2 closed, the null device lands on 2 itself and
  // stays there: a later socket or file given descriptor 2 would receive
  // whatever a library prints to standard error.
  int fd = ::open("/dev/null", O_WRONLY);
  // With fd already 2, dup2 would change nothing and the close below would undo the redirection.
  if (fd < 0 || fd == STDERR_FILENO) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

void ignore_broken_pipe_signal() { std::signal(SIGPIPE, SIG_IGN); }

void hold_termination_signal() {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

// The new thread inherits the caller's signal mask, so SIGTERM must already be blocked here; the
// handler then runs as ordinary thread code, free of signal-handler limits.
void on_termination_signal(std::function<void()> handler) {
  std::thread([handler = std::move(handler)] {
    name_this_thread("norrith-term");
    sigset_t awaited;
    sigemptyset(&awaited);
    sigaddset(&awaited, SIGTERM);
    int signal = 0;
    while (::sigwait(&awaited, &signal) != 0) {
    }
    handler();
  }).detach();
}

void name_this_thread(const char* name) {
  // Fifteen bytes plus the terminator: Linux rejects a longer name instead of shortening it.
  char shortened[16] = {};
  std::snprintf(shortened, sizeof shortened, "%s", name);
  ::pthread_setname_np(::pthread_self(), shortened);
}

void exit_process_now() {
  // _exit skips the stdio buffers, so unflushed output would be lost.
  std::fflush(stdout);
  ::_exit(0);
}

void advise_huge_pages(void* start, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  // Rounds the start up and the end down: 6 MiB starting at 3 MiB gives 4 to 8 MiB.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  // Without a whole huge page inside, last can fall below first and the unsigned length would
  // wrap.
  if (last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace norrith
