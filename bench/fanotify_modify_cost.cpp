// What FAN_MODIFY costs the watcher's fanotify group and the file system's
// writers: other processes' writes on the marked file system (the traffic
// of a busy server, none of it in a watched tree) are timed three ways in
// the same run, in turns:
//   none      no fanotify group at all (the baseline);
//   watcher   a group made as the watcher makes it (entry names and
//             targets, unlimited queue, one file-system mark) with the
//             watcher's mask without FAN_MODIFY, read as the watcher reads
//             it (a 256 KiB buffer, at most every 8 ms, one hash lookup of
//             the folder handle per event: "not ours");
//   modify    the same with FAN_MODIFY added.
// Workloads: `append` (one log file, small appends), `spread` (4 KiB
// writes over 256 files in turn), `hold` (the same writes while the group
// is not read, so that every event waits in the queue and merges there).
// Printed per workload: the writer's time per write, the reader's CPU per
// write, events read per write, and the ratios against the baseline and
// against the watcher's mask. Needs root (CAP_SYS_ADMIN) and Linux 5.17.
//
//   fanotify_modify_cost [writes=200000] [rounds=5] [folder=/tmp]
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr unsigned kInitFlags =
    FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET | FAN_UNLIMITED_QUEUE;
constexpr uint64_t kWatcherMask = FAN_CREATE | FAN_DELETE | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_RENAME | FAN_ONDIR;
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::chrono::milliseconds kGather{8};
constexpr int kSpreadFiles = 256;

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reads the group the way the watcher does and counts the events.
struct Reader {
  int group = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  long events = 0;
  double cpu = 0;
  std::unordered_set<std::string> ours;  // empty: every folder is someone else's

  void run() {
    std::vector<char> buffer(kReadBuffer);
    const double started = thread_cpu_seconds();
    for (;;) {
      const bool last = stop.load();
      if (!paused.load() || last) {
        for (;;) {
          const ssize_t length = ::read(group, buffer.data(), buffer.size());
          if (length <= 0) break;
          for (std::size_t offset = 0; offset + sizeof(fanotify_event_metadata) <= static_cast<std::size_t>(length);) {
            fanotify_event_metadata event;
            std::memcpy(&event, buffer.data() + offset, sizeof event);
            if (event.fd >= 0) ::close(event.fd);
            if (event.event_len > event.metadata_len + sizeof(fanotify_event_info_fid)) {
              const char* record = buffer.data() + offset + event.metadata_len;
              const auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(record);
              unsigned int bytes = 0;
              std::memcpy(&bytes, fid->handle, sizeof bytes);
              const std::string_view key(reinterpret_cast<const char*>(&fid->fsid),
                                         sizeof fid->fsid + sizeof(file_handle) + bytes);
              if (ours.count(std::string(key)) != 0) ++events;  // never: keeps the lookup
            }
            ++events;
            offset += event.event_len;
          }
        }
      }
      if (last) break;
      std::this_thread::sleep_for(kGather);
    }
    cpu = thread_cpu_seconds() - started;
  }
};

struct Figures {
  double writer_ns = 0;     // wall time per write
  double reader_ns = 0;     // reader CPU per write
  double events = 0;        // events read per write
};

enum class Mode { None, Watcher, Modify };
enum class Workload { Append, Spread, Hold };

const char* name_of(Workload workload) {
  switch (workload) {
    case Workload::Append: return "append";
    case Workload::Spread: return "spread";
    case Workload::Hold: return "hold";
  }
  return "";
}

Figures measure(Mode mode, Workload workload, long writes, const std::string& folder) {
  Reader reader;
  std::thread reading;
  if (mode != Mode::None) {
    reader.group = ::fanotify_init(kInitFlags, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (reader.group < 0) {
      std::perror("fanotify_init");
      std::exit(1);
    }
    const uint64_t mask = mode == Mode::Modify ? kWatcherMask | FAN_MODIFY : kWatcherMask;
    if (::fanotify_mark(reader.group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, folder.c_str()) != 0) {
      std::perror("fanotify_mark");
      std::exit(1);
    }
    reader.paused = workload == Workload::Hold;
    reading = std::thread([&reader] { reader.run(); });
  }

  const int files = workload == Workload::Append ? 1 : kSpreadFiles;
  std::vector<int> descriptors;
  for (int i = 0; i < files; ++i) {
    const std::string path = folder + "/f" + std::to_string(i);
    descriptors.push_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (descriptors.back() < 0) {
      std::perror("open");
      std::exit(1);
    }
  }
  char block[4096];
  std::memset(block, 'x', sizeof block);
  const auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < writes; ++i) {
    if (workload == Workload::Append) {
      if (::write(descriptors[0], block, 100) != 100) std::exit(1);
    } else {
      const int file = static_cast<int>(i % files);
      const off_t offset = static_cast<off_t>((i / files) % 64) * 4096;
      if (::pwrite(descriptors[file], block, sizeof block, offset) != static_cast<ssize_t>(sizeof block)) std::exit(1);
    }
  }
  const auto ended = std::chrono::steady_clock::now();
  for (int descriptor : descriptors) ::close(descriptor);

  Figures figures;
  figures.writer_ns = std::chrono::duration<double, std::nano>(ended - started).count() / static_cast<double>(writes);
  if (mode != Mode::None) {
    reader.stop = true;
    reading.join();
    ::close(reader.group);
    figures.reader_ns = reader.cpu * 1e9 / static_cast<double>(writes);
    figures.events = static_cast<double>(reader.events) / static_cast<double>(writes);
  }
  for (int i = 0; i < files; ++i) ::unlink((folder + "/f" + std::to_string(i)).c_str());
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long writes = argc > 1 ? std::atol(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string base = argc > 3 ? argv[3] : "/tmp";
  if (writes <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: fanotify_modify_cost [writes] [rounds] [folder]\n");
    return 2;
  }
  std::string folder = base + "/fanotify-modify-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("%ld writes per run, median of %d rounds (modes in turn), in %s\n", writes, rounds, folder.c_str());
  std::printf("%-7s %-8s %12s %14s %14s\n", "work", "mode", "write ns", "reader ns/w", "events/write");
  for (Workload workload : {Workload::Append, Workload::Spread, Workload::Hold}) {
    std::vector<double> writer[3], reader[3], events[3];
    for (int round = 0; round < rounds; ++round) {
      for (Mode mode : {Mode::None, Mode::Watcher, Mode::Modify}) {
        // Turn the order each round, so that a drift of the machine falls on every mode.
        const int slot = (static_cast<int>(mode) + round) % 3;
        const Figures figures = measure(static_cast<Mode>(slot), workload, writes, folder);
        writer[slot].push_back(figures.writer_ns);
        reader[slot].push_back(figures.reader_ns);
        events[slot].push_back(figures.events);
      }
    }
    const char* modes[3] = {"none", "watcher", "modify"};
    for (int slot = 0; slot < 3; ++slot) {
      std::printf("%-7s %-8s %12.0f %14.0f %14.3f\n", name_of(workload), modes[slot], median(writer[slot]),
                  median(reader[slot]), median(events[slot]));
    }
    const double none = median(writer[0]), watcher = median(writer[1]), modify = median(writer[2]);
    const double watcher_cpu = median(reader[1]), modify_cpu = median(reader[2]);
    std::printf("%-7s writer: modify/none %.2f, modify/watcher %.2f, watcher/none %.2f; reader CPU modify/watcher %.2f; "
                "(writer+reader) modify/none %.2f\n",
                name_of(workload), modify / none, modify / watcher, watcher / none,
                watcher_cpu > 0 ? modify_cpu / watcher_cpu : 0.0, (modify + modify_cpu) / none);
  }
  ::rmdir(folder.c_str());
  return 0;
}
