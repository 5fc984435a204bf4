// What the watcher's unlimited fanotify queue holds in kernel memory per
// queued event: a group made as the watcher makes it (entry names and
// targets reported, unlimited queue, one file-system mark) is owned by a
// memory cgroup of its own, so the events queued for it are the only thing
// charged there; N files are then made on the marked file system while the
// group is not read, and the cgroup's kernel memory is read before, with
// the events queued, and after they were read. Needs root and the cgroup v1
// memory controller (the machine this was written on has it).
//
//   fanotify_queue_memory [events=40000] [name length=8] [folder=/tmp]
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

const std::string kMemory = "/sys/fs/cgroup/memory";

long long read_number(const std::string& path) {
  std::ifstream in(path);
  long long value = -1;
  in >> value;
  return value;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The memory cgroup this process is in, as a path below the controller.
std::string own_memory_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (controllers == "memory" || controllers.find("memory,") == 0 ||
        controllers.find(",memory") != std::string::npos) {
      return line.substr(second + 1);
    }
  }
  return {};
}

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::atol(argv[1]) : 40000;
  const int name_length = argc > 2 ? std::atoi(argv[2]) : 8;
  const std::string base = argc > 3 ? argv[3] : "/tmp";
  if (events <= 0 || name_length < 7 || name_length > 255) {
    std::cerr << "usage: fanotify_queue_memory [events] [name length 7..255] [folder]\n";
    return 2;
  }
  const std::string home = own_memory_cgroup();
  if (home.empty() || access((kMemory + "/memory.kmem.usage_in_bytes").c_str(), R_OK) != 0) {
    std::cerr << "needs the cgroup v1 memory controller at " << kMemory << "\n";
    return 2;
  }
  const std::string cgroup = kMemory + "/norrith-fanotify-queue-" + std::to_string(getpid());
  if (mkdir(cgroup.c_str(), 0755) != 0) {
    std::perror("mkdir cgroup");
    return 1;
  }
  std::string folder = base + "/fanotify-queue-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }

  // The group is charged to the cgroup of the process that made it; the
  // files below are made back home, so their inodes are charged there.
  const std::string pid = std::to_string(getpid());
  if (!write_text(cgroup + "/cgroup.procs", pid)) {
    std::perror("join cgroup");
    return 1;
  }
  const int group = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET |
                                      FAN_UNLIMITED_QUEUE,
                                  O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  const int init_error = errno;
  write_text(kMemory + home + "/cgroup.procs", pid);
  if (group < 0 || fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                 FAN_CREATE | FAN_DELETE | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_RENAME | FAN_ONDIR,
                                 AT_FDCWD, folder.c_str()) != 0) {
    std::cerr << "fanotify: " << std::strerror(group < 0 ? init_error : errno) << "\n";
    return 1;
  }

  const long long kmem_before = read_number(cgroup + "/memory.kmem.usage_in_bytes");
  const long rss_before = resident_kib();
  for (long i = 0; i < events; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, static_cast<std::size_t>(name_length) - std::min<std::size_t>(name.size(), name_length), 'f');
    const int made = open((folder + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made < 0) {
      std::perror("create");
      return 1;
    }
    close(made);
  }
  const long long kmem_queued = read_number(cgroup + "/memory.kmem.usage_in_bytes");
  const long rss_queued = resident_kib();
  // Read everything queued: the charge goes back.
  std::vector<char> buffer(256 * 1024);
  long long bytes_read = 0, read_events = 0;
  for (;;) {
    const ssize_t length = read(group, buffer.data(), buffer.size());
    if (length <= 0) break;
    bytes_read += length;
    for (ssize_t offset = 0; offset < length;) {
      fanotify_event_metadata event;
      std::memcpy(&event, buffer.data() + offset, sizeof event);
      ++read_events;
      offset += event.event_len;
    }
  }
  const long long kmem_read = read_number(cgroup + "/memory.kmem.usage_in_bytes");
  close(group);

  std::printf("files made: %ld (names of %d bytes), events read back: %lld (%lld bytes as read)\n", events,
              name_length, read_events, bytes_read);
  std::printf("kernel memory of the group's cgroup: %lld before, %lld queued, %lld after reading\n", kmem_before,
              kmem_queued, kmem_read);
  std::printf("per queued event: %.1f bytes (queued - before) / events\n",
              static_cast<double>(kmem_queued - kmem_before) / static_cast<double>(events));
  std::printf("resident set of the reader: %ld KiB before, %ld KiB with the events queued\n", rss_before, rss_queued);

  for (long i = 0; i < events; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, static_cast<std::size_t>(name_length) - std::min<std::size_t>(name.size(), name_length), 'f');
    unlink((folder + "/" + name).c_str());
  }
  rmdir(folder.c_str());
  rmdir(cgroup.c_str());
  return 0;
}
