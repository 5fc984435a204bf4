#include "watcher/watch_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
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

// The folders that refused a watch are kept by path: one that leaves takes
// those below it, never its namesakes, which sort among them.
TEST(NotifierWatchTable, ErasesAFolderAndWhatIsBelowItButNotItsNamesakes) {
  struct Case {
    const char* path;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"/r/a", {"/r", "/r/a!", "/r/a-b", "/r/a-b/c", "/r/ab"}},
      {"/r/a/b", {"/r", "/r/a", "/r/a!", "/r/a-b", "/r/a-b/c", "/r/a/b!", "/r/ab"}},
      {"/r/gone", {"/r", "/r/a", "/r/a!", "/r/a-b", "/r/a-b/c", "/r/a/b", "/r/a/b!", "/r/a/b/c", "/r/ab"}},
  };
  for (const Case& c : cases) {
    std::map<std::string, int, std::less<>> by_path;
    for (const char* path : {"/r", "/r/a", "/r/a!", "/r/a-b", "/r/a-b/c", "/r/a/b", "/r/a/b!", "/r/a/b/c", "/r/ab"}) {
      by_path[path] = 0;
    }
    erase_at_and_below(by_path, c.path);
    std::vector<std::string> left;
    for (const auto& [path, value] : by_path) left.push_back(path);
    EXPECT_EQ(left, c.left) << c.path;
  }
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

// A folder watched for its own entries arms the folders that appear in it
// only when asked to under its own path; a recursive watch needs no list.
TEST(NotifierWatchTable, KeepsTheExclusionsOfAFolderThatArmsItsNewFolders) {
  const std::vector<std::string> excluded{"index", "IM", "logs"};
  WatchTable table;
  EXPECT_TRUE(table.add(1, "/r/private", false));
  EXPECT_EQ(table.find(1)->arms_except, nullptr);
  EXPECT_FALSE(table.add(1, "/r/docs/link-to-private", false, &excluded));
  EXPECT_EQ(table.find(1)->arms_except, nullptr);
  EXPECT_FALSE(table.add(1, "/r/private", false, &excluded));
  EXPECT_EQ(table.find(1)->arms_except, &excluded);
  EXPECT_TRUE(table.watches("/r/private"));
  EXPECT_FALSE(table.watches("/r/docs/link-to-private"));

  EXPECT_TRUE(table.add(2, "/r/Docs", true, &excluded));
  EXPECT_EQ(table.find(2)->arms_except, nullptr);
  EXPECT_FALSE(table.add(1, "/r/private", true));
  EXPECT_TRUE(table.find(1)->recursive);
  EXPECT_EQ(table.find(1)->arms_except, nullptr);
}

TEST(NotifierWatchTable, AFolderMadeAgainKeepsItsPathWhenTheOldDescriptorEnds) {
  WatchTable table;
  table.add(1, "/r/a", true);
  table.add(2, "/r/a", true);  // removed and created again before 1's end was read
  table.remove(1);
  EXPECT_EQ(table.take_subtree("/r/a"), std::vector<int>{2});
}

// A re-arm's round: each folder its walk meets is confirmed; what it did
// not meet is taken; a folder watched anew, or at another path now, is owed
// a report until claimed.
TEST(NotifierWatchTable, ARoundConfirmsWhatTheWalkMetAndTakesTheRest) {
  using C = WatchTable::Confirmed;
  WatchTable table;
  table.add(1, "/r/a", true);
  table.add(2, "/r/a/b", true);
  table.add(3, "/r/closed", true);
  table.add(4, "/r/closed/in", true);
  table.add(5, "/r/gone", true);
  table.add(6, "/r/target", true);
  table.begin_round();

  EXPECT_EQ(table.confirm(1, "/r/a", true), C::kKnown);
  EXPECT_EQ(table.confirm(1, "/r/bind-of-a", true), C::kThisRound);  // the first way met wins
  EXPECT_EQ(table.confirm(2, "/r/moved-b", true), C::kMoved);        // the caller watches it anew
  EXPECT_EQ(table.find(2)->path, "/r/a/b");
  EXPECT_EQ(table.confirm(7, "/r/new", true), C::kNew);
  EXPECT_EQ(table.confirm(7, "/r/new", true), C::kThisRound);
  EXPECT_EQ(table.confirm_named(6, "/r/link-to-target", true), C::kThisRound);
  EXPECT_EQ(table.find(6)->path, "/r/target");
  table.confirm_subtree("/r/closed");

  EXPECT_EQ(sorted(table.take_unconfirmed()), (std::vector<int>{2, 5}));
  EXPECT_FALSE(table.watches("/r/a/b"));
  EXPECT_TRUE(table.watches("/r/closed/in"));
  EXPECT_TRUE(table.watches("/r/target"));

  EXPECT_EQ(table.confirm(8, "/r/claimed", true), C::kNew);
  EXPECT_TRUE(table.claim(8));
  EXPECT_FALSE(table.claim(8));
  EXPECT_FALSE(table.claim(1));
  EXPECT_EQ(table.take_unreported(), std::vector<std::string>{"/r/new"});
  EXPECT_EQ(table.take_unreported(), std::vector<std::string>{});

  table.begin_round();  // an entry added during a round counts as met
  table.add(9, "/r/arrived", true);
  EXPECT_EQ(sorted(table.take_unconfirmed()), (std::vector<int>{1, 3, 4, 6, 7, 8}));
}

}  // namespace
}  // namespace norrith
