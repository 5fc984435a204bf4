// The extractor worker's confinement: process limits and a seccomp filter
// built with libseccomp.
#include "index/extractor_sandbox.h"

#include <seccomp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace norrith {

namespace {

// The socket to the supervisor, the three standard descriptors and a
// document or library data file open for reading at a time, with room.
constexpr rlim_t kWorkerDescriptors = 16;
// The worker writes no file at all.
constexpr rlim_t kWorkerFileSize = 0;

// Open flags that create, change or extend a file.
constexpr scmp_datum_t kWritingOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;

// What parsing needs on open descriptors: memory, reading, the answer on the
// socket, time, signals for abort(), and the ending.
constexpr int kAllowed[] = {
    SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv),
    SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(sendto), SCMP_SYS(sendmsg),
    SCMP_SYS(recvfrom), SCMP_SYS(recvmsg),
    SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(fcntl),
    SCMP_SYS(close), SCMP_SYS(poll), SCMP_SYS(ppoll),
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect),
    SCMP_SYS(madvise),
    SCMP_SYS(futex), SCMP_SYS(sched_yield), SCMP_SYS(getrandom),
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday),
    SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(prlimit64), SCMP_SYS(getrlimit),
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
    SCMP_SYS(exit), SCMP_SYS(exit_group),
};

struct FilterRelease {
  void operator()(void* filter) const { seccomp_release(filter); }
};

bool install_filter(std::string& error) {
  // Everything not allowed fails with EPERM rather than killing the worker:
  // a library that probes for something (a font configuration, a cache
  // file) goes on without it, and the document keeps its text.
  std::unique_ptr<void, FilterRelease> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!filter) {
    error = "seccomp_init";
    return false;
  }
  scmp_filter_ctx context = filter.get();
  bool added = true;
  auto allow = [&](int call, unsigned count, scmp_arg_cmp condition) {
    if (call < 0) return;  // not a system call on this architecture
    added = added && seccomp_rule_add(context, SCMP_ACT_ALLOW, call, count, condition) == 0;
  };
  for (int call : kAllowed) allow(call, 0, scmp_arg_cmp{});
  // Opens that only read; the libraries' own data files are read this way.
  allow(SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingOpenFlags, 0));
  allow(SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, kWritingOpenFlags, 0));
  // abort() signals the worker itself, and nothing else.
  const scmp_datum_t self = static_cast<scmp_datum_t>(::getpid());
  allow(SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self, 0));
  allow(SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, self, 0));
  if (!added) {
    error = "seccomp_rule_add";
    return false;
  }
  if (seccomp_load(context) != 0) {
    error = "seccomp_load";
    return false;
  }
  return true;
}

bool lower_limit(int resource, rlim_t value) {
  struct rlimit limit{value, value};
  return ::setrlimit(resource, &limit) == 0;
}

}  // namespace

bool enter_extractor_sandbox(std::string& error) {
  // Also what lets an unprivileged process install a filter.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    error = "PR_SET_NO_NEW_PRIVS";
    return false;
  }
  if (!lower_limit(RLIMIT_NOFILE, kWorkerDescriptors)) {
    error = "RLIMIT_NOFILE";
    return false;
  }
  if (!lower_limit(RLIMIT_FSIZE, kWorkerFileSize)) {
    error = "RLIMIT_FSIZE";
    return false;
  }
  return install_filter(error);
}

}  // namespace norrith
