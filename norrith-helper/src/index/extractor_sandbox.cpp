// The extractor worker's confinement: process limits, a Landlock ruleset
// for the files it may read, and a seccomp filter built with libseccomp.
#include "index/extractor_sandbox.h"

#include <linux/landlock.h>
#include <seccomp.h>

#include <dlfcn.h>
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// Access rights of later Landlock versions than the build machine's headers.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace norrith {

namespace {

// The socket to the supervisor, the three standard descriptors and a
// library data file open for reading at a time, with room.
constexpr rlim_t kWorkerDescriptors = 16;
// The worker writes no file at all.
constexpr rlim_t kWorkerFileSize = 0;

// The only folders beneath which a worker may open anything, and only to
// read: its libraries' own data (and the C library's conversion modules,
// see conversion_modules_folder). Documents arrive as bytes, so nothing of
// the storage, the indexes or the rest of the system is reachable. A folder
// this machine does not have is left out.
constexpr const char* kDataFolders[] = {
    "/usr/share/poppler",     // poppler's CMaps and encoding tables (poppler-data)
    "/etc/fonts",             // fontconfig's configuration
    "/usr/share/fontconfig",  // the configuration files it includes
    "/var/cache/fontconfig",  // fontconfig's caches
    // Tesseract's language data (tessdata) is added here when images are read.
};

// Open flags that create, change or extend a file. O_TMPFILE is
// O_DIRECTORY plus a bit of its own: only that bit marks a temporary file,
// while O_DIRECTORY alone is a reading open (poppler lists its CMap folders).
constexpr scmp_datum_t kTemporaryFileBit = O_TMPFILE & ~O_DIRECTORY;
constexpr scmp_datum_t kWritingOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | kTemporaryFileBit;

// What parsing needs on open descriptors: memory, reading (folder listings
// included), the answer on the socket, time, signals for abort(), and the
// ending.
constexpr int kAllowed[] = {
    SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(getdents64),
    SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(sendto), SCMP_SYS(sendmsg),
    SCMP_SYS(recvfrom), SCMP_SYS(recvmsg),
    SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx),
    SCMP_SYS(close), SCMP_SYS(poll), SCMP_SYS(ppoll),
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect),
    SCMP_SYS(madvise),
    SCMP_SYS(futex), SCMP_SYS(sched_yield), SCMP_SYS(getrandom),
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday),
    SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getrlimit),
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
    SCMP_SYS(exit), SCMP_SYS(exit_group),
};

// fcntl commands the libraries use on their own descriptors. Not among
// them: F_SETOWN, F_SETOWN_EX, F_SETSIG, F_SETLEASE, F_NOTIFY and locks,
// which would have the kernel signal (or hold up) another process.
constexpr scmp_datum_t kAllowedFcntl[] = {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC};

struct FilterRelease {
  void operator()(void* filter) const { seccomp_release(filter); }
};

bool install_filter(WorkerFiles files, std::string& error) {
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
  auto allow = [&](int call, std::initializer_list<scmp_arg_cmp> conditions) {
    if (call < 0) return;  // not a system call on this architecture
    added = added && seccomp_rule_add_array(context, SCMP_ACT_ALLOW, call, static_cast<unsigned>(conditions.size()),
                                            conditions.begin()) == 0;
  };
  for (int call : kAllowed) allow(call, {});
  // Opens that only read, where Landlock bounds which files they reach.
  // Without it there is nothing to bound them by, and every open fails.
  if (files == WorkerFiles::DataFolders) {
    allow(SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingOpenFlags, 0)});
    allow(SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, kWritingOpenFlags, 0)});
  }
  for (scmp_datum_t command : kAllowedFcntl) allow(SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, command)});
  // O_ASYNC would have the kernel signal the descriptor's owner.
  allow(SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, F_SETFL), SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, 0)});
  // abort() signals the worker itself, and the C library reads and sets
  // only its own limits: another process is out of reach.
  const scmp_datum_t self = static_cast<scmp_datum_t>(::getpid());
  allow(SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, self)});
  allow(SCMP_SYS(kill), {SCMP_A0(SCMP_CMP_EQ, self)});
  allow(SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, 0)});
  allow(SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, self)});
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

long landlock_version() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
}

// Every file-system right the running kernel's Landlock knows: each one
// handled and not granted is refused.
uint64_t handled_file_rights(long version) {
  uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // the first version's
  if (version >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (version >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (version >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The C library's character-set conversion modules, beside the library
// itself: text in a charset the supervisor has not converted yet (an
// e-mail in ISO-2022-JP) loads its module when the worker first meets it.
std::string conversion_modules_folder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&::iconv_open), &info) == 0 || info.dli_fname == nullptr) return "";
  std::string library = info.dli_fname;
  const std::size_t slash = library.rfind('/');
  return slash == std::string::npos ? "" : library.substr(0, slash) + "/gconv";
}

// Reading beneath the data folders, and no other file access at all.
bool confine_files(std::string& error) {
  const long version = landlock_version();
  if (version < 1) {
    error = "Landlock";
    return false;
  }
  // Only the first field, which every version reads.
  struct landlock_ruleset_attr ruleset_attr{};
  ruleset_attr.handled_access_fs = handled_file_rights(version);
  Descriptor ruleset(static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &ruleset_attr, sizeof ruleset_attr.handled_access_fs, 0)));
  if (ruleset.get() < 0) {
    error = "landlock_create_ruleset";
    return false;
  }
  std::vector<std::string> folders(std::begin(kDataFolders), std::end(kDataFolders));
  folders.push_back(conversion_modules_folder());
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    Descriptor beneath(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (beneath.get() < 0) continue;
    struct landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    rule.parent_fd = beneath.get();
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
      error = "landlock_add_rule";
      return false;
    }
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    error = "landlock_restrict_self";
    return false;
  }
  return true;
}

bool lower_limit(int resource, rlim_t value) {
  struct rlimit limit{value, value};
  return ::setrlimit(resource, &limit) == 0;
}

}  // namespace

WorkerFiles available_worker_files() {
  return landlock_version() >= 1 ? WorkerFiles::DataFolders : WorkerFiles::None;
}

bool enter_extractor_sandbox(WorkerFiles files, std::string& error) {
  // Also what lets an unprivileged process restrict itself.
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
  if (files == WorkerFiles::DataFolders && !confine_files(error)) return false;
  return install_filter(files, error);
}

}  // namespace norrith
