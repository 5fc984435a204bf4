// A sync request naming a million known paths: answered, and the helper's
// memory grows in proportion to the request, not faster.
#include "support/helper_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

namespace norrith::testing {
namespace {

// Peak resident memory of a fresh helper answering one sync with `count` known paths.
long peak_kb_for(const TempTree& tree, int count) {
  HelperProcess helper(tree.root(), "indexdir=idx\nloglevel=1\n");
  std::string known;
  known.reserve(static_cast<std::size_t>(count) * 32);
  for (int i = 0; i < count; ++i) {
    if (i > 0) known += '|';
    known += "Projects/2024/folder-" + std::to_string(i % 997) + "/file-" + std::to_string(i) + ".txt";
  }
  std::string line = helper.request("1 REQ command=fetchFilesIndex&account=alice&knownPaths=" + known);
  EXPECT_NE(line.find("\\\"addedCount\\\":"), std::string::npos) << line.substr(0, 200);
  long peak = helper.status_kb("VmHWM");
  EXPECT_EQ(helper.request("2 INTF"), "2 INTF 1");
  return peak;
}

TEST(Stress, AMillionKnownPathsGrowMemoryLinearly) {
  TempTree tree;
  for (int i = 0; i < 100; ++i) tree.write("Accounts/alice.macnt/account.web/f" + std::to_string(i) + ".txt", "x");
  long base = peak_kb_for(tree, 1);
  long small = peak_kb_for(tree, 100000);
  long large = peak_kb_for(tree, 1000000);
  std::printf("peak resident: base %ld kB, 100k paths %ld kB, 1M paths %ld kB\n", base, small, large);
  // Ten times the paths may cost at most about ten times the extra memory.
  EXPECT_LE(large - base, 12 * (small - base));
}

}  // namespace
}  // namespace norrith::testing
