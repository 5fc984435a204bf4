// The sync client's known paths and times as the request carries them.
#include "commands/known_set.h"

#include <gtest/gtest.h>

#include <map>

namespace norrith {
namespace {

TEST(KnownSet, PairsPathsWithTimesWhateverTheCounts) {
  struct Case {
    const char* name;
    std::string paths, times;
    std::vector<std::string_view> order;
    std::map<std::string_view, std::string_view> times_of;
  } cases[] = {
      {"no paths", "", "t1|t2", {}, {}},
      {"matched", "a|b", "t1|t2", {"a", "b"}, {{"a", "t1"}, {"b", "t2"}}},
      {"fewer times", "a|b|c", "t1", {"a", "b", "c"}, {{"a", "t1"}}},
      {"more times", "a", "t1|t2|t3", {"a"}, {{"a", "t1"}}},
      {"no times", "a|b", "", {"a", "b"}, {}},
      {"empty items", "a||b|", "|t2||t4", {"a", "", "b"}, {{"a", ""}, {"", "t4"}, {"b", ""}}},
      {"repeated path, later pair wins", "a|b|a", "t1|t2|t3", {"a", "b"}, {{"a", "t3"}, {"b", "t2"}}},
      {"only bars", "||", "", {""}, {}},
  };
  for (const Case& c : cases) {
    KnownSet known = parse_known_set(c.paths, c.times);
    EXPECT_EQ(known.order, c.order) << c.name;
    EXPECT_EQ(known.paths.size(), c.order.size()) << c.name;
    std::map<std::string_view, std::string_view> times(known.times.begin(), known.times.end());
    EXPECT_EQ(times, c.times_of) << c.name;
  }
}

TEST(KnownSet, KeepsHugeItemsWhole) {
  std::string huge(1 << 20, 'x');
  std::string paths = huge + "|" + huge + "y";
  KnownSet known = parse_known_set(paths, std::string(300000, '9'));
  ASSERT_EQ(known.order.size(), 2u);
  EXPECT_EQ(known.order[0].size(), huge.size());
  EXPECT_EQ(known.order[1].size(), huge.size() + 1);
  EXPECT_EQ(known.times.at(known.order[0]).size(), 300000u);
  EXPECT_FALSE(known.times.count(known.order[1]));
}

}  // namespace
}  // namespace norrith
