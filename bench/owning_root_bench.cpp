// Benchmark of the watcher's owning-root lookup at a node's size: the hash
// probes against the longest-first scan over every root they replaced, and
// against one hash-map probe of the root text itself (the floor), on the
// same changed paths in the same run. Prints one JSON object.
#include "watcher/root_lookup.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// The rule the lookup replaced: the first root of the longest-first order
// that the path begins with at a component boundary.
const norrith::WatchRoot* scan(const std::vector<norrith::WatchRoot>& order, std::string_view path) {
  for (const norrith::WatchRoot& candidate : order) {
    std::string_view root = candidate.root;
    if (!path.starts_with(root)) continue;
    if (path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/') return &candidate;
  }
  return nullptr;
}

// The thread's CPU time: the machine is shared, wall time would count the
// other processes' turns.
double cpu_nanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

template <typename Body>
double nanoseconds_per_path(const std::vector<std::string>& paths, int rounds, Body body) {
  std::size_t found = 0;
  const double start = cpu_nanoseconds();
  for (int round = 0; round < rounds; ++round)
    for (const std::string& path : paths) found += body(path) ? 1 : 0;
  const double elapsed = cpu_nanoseconds() - start;
  if (found == 0) std::fprintf(stderr, "nothing found\n");
  return elapsed / (static_cast<double>(paths.size()) * rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int roots_wanted = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int changes = argc > 2 ? std::atoi(argv[2]) : 10000;
  std::vector<norrith::WatchRoot> roots;
  for (int i = 0; i < roots_wanted; ++i) {
    // Appended piece by piece: GCC 12 warns falsely about "text" + string.
    std::string user("u");
    user.append(std::to_string(i));
    std::string root("/var/Velmora/Domains/d");
    root.append(std::to_string(i % 50)).append(".test/Accounts/").append(user).append(".macnt/account.web");
    roots.push_back({std::move(root), std::move(user)});
  }
  // A burst of changes spread over the accounts, a tenth of them outside
  // every root (the account folder beside the storage, the index's folder).
  std::mt19937 random(20241);
  std::vector<std::string> paths;
  std::vector<std::string> root_texts;
  for (int i = 0; i < changes; ++i) {
    const norrith::WatchRoot& root = roots[random() % roots.size()];
    std::string path = root.root;
    if (i % 10 == 9) {
      path.resize(path.rfind('/'));
      path.append("/index/files.db-wal");
    } else {
      path.append("/Docs/Reports/file-").append(std::to_string(i % 20)).append(".txt");
    }
    paths.push_back(std::move(path));
    root_texts.push_back(root.root);
  }

  const double built_at = cpu_nanoseconds();
  const norrith::RootLookup lookup(roots);
  const double build_ms = (cpu_nanoseconds() - built_at) / 1e6;
  std::vector<norrith::WatchRoot> order = roots;
  std::ranges::stable_sort(order, [](const auto& a, const auto& b) { return a.root.size() > b.root.size(); });
  std::unordered_map<std::string, std::size_t> floor_map;
  for (std::size_t i = 0; i < roots.size(); ++i) floor_map.emplace(roots[i].root, i);

  // Same answers first: the figure is worthless otherwise.
  for (const std::string& path : paths) {
    if (lookup.owner(path) != nullptr && scan(order, path) != nullptr &&
        lookup.owner(path)->account != scan(order, path)->account) {
      std::fprintf(stderr, "different owner for %s\n", path.c_str());
      return 1;
    }
    if ((lookup.owner(path) == nullptr) != (scan(order, path) == nullptr)) {
      std::fprintf(stderr, "different owner for %s\n", path.c_str());
      return 1;
    }
  }

  const double probes = nanoseconds_per_path(paths, 20, [&](const std::string& path) { return lookup.owner(path); });
  const double floor_ns = nanoseconds_per_path(root_texts, 20, [&](const std::string& root) {
    return floor_map.find(root) != floor_map.end();
  });
  // The scan is slow: a tenth of the burst is enough to time it.
  std::vector<std::string> some(paths.begin(), paths.begin() + std::max<std::size_t>(1, paths.size() / 10));
  const double scan_ns = nanoseconds_per_path(some, 1, [&](const std::string& path) { return scan(order, path); });
  std::printf(
      "{\"roots\": %d, \"changes\": %d, \"build_ms\": %.2f, \"lookup_ns\": %.1f, \"scan_ns\": %.1f, "
      "\"floor_ns\": %.1f}\n",
      roots_wanted, changes, build_ms, probes, scan_ns, floor_ns);
  return 0;
}
