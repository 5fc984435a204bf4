#include "watcher/watch_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace norrith {
namespace {

std::vector<int> sorted(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  return values;
}

TEST(NotifierWatchTable, TakesAFolderAndEverythingBelowItButNotItsNamesakes) {
  WatchTable table;
  table.add(1, "/r/a", true);
  table.add(2, "/r/a/b", true);
  table.add(3, "/r/a/b/c", true);
  table.add(4, "/r/ab", true);
  table.add(5, "/r/a!", true);
  table.add(6, "/r", false);

  EXPECT_EQ(sorted(table.take_subtree("/r/a")), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(table.find(2), nullptr);
  ASSERT_NE(table.find(4), nullptr);
  EXPECT_NE(table.find(5), nullptr);
  EXPECT_NE(table.find(6), nullptr);
  EXPECT_EQ(table.take_subtree("/r/a"), std::vector<int>{});
}

TEST(NotifierWatchTable, ASecondPathForAKnownFolderChangesNothing) {
  WatchTable table;
  EXPECT_TRUE(table.add(7, "/r/private", false));
  EXPECT_FALSE(table.add(7, "/r/docs/link-to-private", true));
  ASSERT_NE(table.find(7), nullptr);
  EXPECT_EQ(table.find(7)->path, "/r/private");
  EXPECT_FALSE(table.find(7)->recursive);

  EXPECT_FALSE(table.add(7, "/r/private", true));
  EXPECT_TRUE(table.find(7)->recursive);
}

TEST(NotifierWatchTable, AFolderMadeAgainKeepsItsPathWhenTheOldDescriptorEnds) {
  WatchTable table;
  table.add(1, "/r/a", true);
  table.add(2, "/r/a", true);  // removed and created again before 1's end was read
  table.remove(1);
  EXPECT_EQ(table.take_subtree("/r/a"), std::vector<int>{2});
}

}  // namespace
}  // namespace norrith
