// What finding the links of a storage costs when a root is first armed (the
// links made before anyone watched): `find_links` over a generated tree,
// against what inotify's arming costs on the same tree in the same run
// (one watch per folder: `register_watches` with an inotify notifier), the
// arming that fanotify's marks spare. Printed: the best of `rounds` runs of
// each, and the ratio.
//
//   link_scan_cost [folders=4000] [files_per_folder=50] [links=400] [rounds=5] [folder=/tmp]
#include "config.h"
#include "watcher/apply.h"
#include "watcher/notifier.h"
#include "watcher/watch_loop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 50;
  const int links = argc > 3 ? std::atoi(argv[3]) : 400;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::string base = argc > 5 ? argv[5] : "/tmp";

  std::string top = base + "/link-scan-XXXXXX";
  if (::mkdtemp(top.data()) == nullptr) return 1;
  const std::string root = top + "/Accounts/alice.macnt/account.web";
  // Folders ten to a level, files in each, links to folders and files spread among them.
  for (int i = 0; i < folders; ++i) {
    std::string folder = root;
    for (int n = i; ; n /= 10) {
      folder += "/d" + std::to_string(n % 10);
      if (n < 10) break;
    }
    fs::create_directories(folder);
    for (int f = 0; f < files; ++f) std::ofstream(folder + "/f" + std::to_string(f) + ".txt") << "x";
    if (links > 0 && i % std::max(1, folders / links) == 0) {
      fs::create_directory_symlink(root + "/d1", folder + "/link" + std::to_string(i));
    }
  }
  norrith::Config config;
  config.set("indexdir", top + "/idx");
  const std::vector<norrith::WatchRoot> roots{{root, "alice"}};

  double scan_best = 1e9, arm_best = 1e9;
  std::size_t found = 0;
  for (int round = 0; round < rounds; ++round) {
    norrith::UnreadFolders unread;
    Clock::time_point start = Clock::now();
    norrith::find_links(config, roots[0], unread);
    scan_best = std::min(scan_best, std::chrono::duration<double>(Clock::now() - start).count());
    found = unread.links_by_root[root].size() + unread.unseen_links_by_root[root].size();

    std::string error;
    auto notifier = norrith::create_inotify_notifier(std::chrono::milliseconds(50), [](norrith::NotifierBatch) {}, error);
    if (!notifier) {
      std::fprintf(stderr, "inotify: %s\n", error.c_str());
      return 1;
    }
    start = Clock::now();
    norrith::register_watches(*notifier, roots, {});
    arm_best = std::min(arm_best, std::chrono::duration<double>(Clock::now() - start).count());
    notifier->stop();
  }
  std::printf("tree: %d folders, %d files, %zu links found\n", folders, folders * files, found);
  std::printf("find_links             %8.1f ms\n", scan_best * 1000);
  std::printf("inotify arming         %8.1f ms\n", arm_best * 1000);
  std::printf("ratio find/arming      %8.2f\n", scan_best / arm_best);
  fs::remove_all(top);
  return 0;
}
