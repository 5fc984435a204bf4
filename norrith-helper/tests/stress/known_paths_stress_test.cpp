// A sync request naming a million known paths: answered, and the helper's
// memory grows in proportion to the request, not faster. Prints the whole
// process's peak resident memory against the request line's size, and the
// request's time (figures to read, not to assert).
#include "support/helper_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <chrono>

namespace norrith::testing {
namespace {

struct SyncRun {
  std::size_t line_bytes = 0;
  long peak_kb = 0;
  double seconds = 0;
};

// A fresh helper answering one sync with `count` known paths, none stored.
SyncRun run_sync(const TempTree& tree, int count) {
  HelperProcess helper(tree.root(), "indexdir=idx\nloglevel=1\n");
  // A first request builds the index, so the measured one only syncs.
  EXPECT_NE(helper.request("0 REQ command=fetchFilesIndex&account=alice").find("addedCount"), std::string::npos);
  std::string line = "1 REQ command=fetchFilesIndex&account=alice&knownPaths=";
  line.reserve(line.size() + static_cast<std::size_t>(count) * 48);
  for (int i = 0; i < count; ++i) {
    if (i > 0) line += '|';
    line += "Projects/2024/folder-" + std::to_string(i % 997) + "/file-" + std::to_string(i) + ".txt";
  }
  SyncRun run;
  run.line_bytes = line.size() + 1;  // with its newline
  auto start = std::chrono::steady_clock::now();
  std::string answer = helper.request(line);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(answer.find("\\\"addedCount\\\":"), std::string::npos) << answer.substr(0, 200);
  // Every known path comes back, in escaped quotation marks instead of bars.
  EXPECT_EQ(answer.size(), line.size() + 4 * static_cast<std::size_t>(count) + 43);
  run.peak_kb = helper.status_kb("VmHWM");
  EXPECT_EQ(helper.request("2 INTF"), "2 INTF 1");
  return run;
}

TEST(Stress, AMillionKnownPathsGrowMemoryLinearly) {
  TempTree tree;
  for (int i = 0; i < 100; ++i) tree.write("Accounts/alice.macnt/account.web/f" + std::to_string(i) + ".txt", "x");
  SyncRun base = run_sync(tree, 1);
  SyncRun small = run_sync(tree, 100000);
  SyncRun large = run_sync(tree, 1000000);
  std::printf("peak resident: base %ld kB, 100k paths %ld kB, 1M paths %ld kB\n", base.peak_kb, small.peak_kb,
              large.peak_kb);
  for (const SyncRun* run : {&small, &large}) {
    std::printf("known paths line %.1f MB: peak RSS %.1f MB, peak RSS / request line bytes %.2f, request %.0f ms\n",
                run->line_bytes / 1e6, run->peak_kb * 1024 / 1e6, run->peak_kb * 1024.0 / run->line_bytes,
                run->seconds * 1000);
  }
  // Ten times the paths may cost at most about ten times the extra memory.
  EXPECT_LE(large.peak_kb - base.peak_kb, 12 * (small.peak_kb - base.peak_kb));
}

}  // namespace
}  // namespace norrith::testing
