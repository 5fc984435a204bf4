// The sync client's known paths and times as the request carries them.
#include "commands/known_set.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norrith {
namespace {

// Reads the paths by place, 0 to size() - 1, so the position in the result is the number find()
// has to return for that path. The elements are views, so the text behind them must outlive the
// vector.
std::vector<std::string_view> order_of(const KnownSet& known) {
  std::vector<std::string_view> order;
  for (std::size_t i = 0; i < known.size(); ++i) order.push_back(known.path(i));
  return order;
}

// Places without a time are left out, which keeps "no time" apart from an empty time: an empty
// item in the times list yields an entry with "", a missing one yields no entry.
std::map<std::string_view, std::string_view> times_of(const KnownSet& known) {
  std::map<std::string_view, std::string_view> times;
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (auto time = known.time(i)) times[known.path(i)] = *time;
  }
  return times;
}

// Items pair by position in the two lists, before repeats are merged. In "a||b|" with "|t2||t4"
// the second and fourth paths are both empty, so they share place 1 and t4 replaces t2. An empty
// list has no items at all, while "||" has three empty ones that merge into one.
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
      {"repeat beyond the times keeps the paired time", "a|b|a", "t1|t2", {"a", "b"}, {{"a", "t1"}, {"b", "t2"}}},
      {"only bars", "||", "", {""}, {}},
      {"prefixes of each other", "ab|a|abc|b|ab", "1|2|3|4|5", {"ab", "a", "abc", "b"},
       {{"ab", "5"}, {"a", "2"}, {"abc", "3"}, {"b", "4"}}},
  };
  for (const Case& c : cases) {
    KnownSet known(c.paths, c.times);
    EXPECT_EQ(order_of(known), c.order) << c.name;
    EXPECT_EQ(known.empty(), c.order.empty()) << c.name;
    // find() must agree with path(): looking up the path at place i gives i back.
    for (std::size_t i = 0; i < c.order.size(); ++i) EXPECT_EQ(known.find(c.order[i]), i) << c.name;
    EXPECT_EQ(times_of(known), c.times_of) << c.name;
  }
}

TEST(KnownSet, FindsOnlyWholeItems) {
  KnownSet known("Docs|Docs/a.txt|x|", "");
  // Each of these is a piece of the joined text, but none is an item from bar to bar.
  for (std::string_view unknown : {"Doc", "Docs/", "Docs|Docs/a.txt", "Docs/a", "a.txt", "x|", "|", "Docs/a.txt|x"}) {
    EXPECT_FALSE(known.find(unknown)) << unknown;
  }
  // The closing bar starts a fourth, empty item, so the empty path is known at place 3.
  EXPECT_EQ(known.find(""), 3u);
  EXPECT_EQ(known.find("x"), 2u);
}

// Lookups in any order give each path its first-named place, whatever was
// asked before it.
TEST(KnownSet, FindsInAnyOrder) {
  // Repeats take no place of their own: a is 0, ab 1, b 2 and c 3. The cases share this one set,
  // so each also runs after the lookups of the cases before it.
  KnownSet known("a|ab|b|a|c|ab", "");
  struct Case {
    const char* name;
    std::vector<std::string_view> asked;
    std::vector<std::optional<std::size_t>> places;
  } cases[] = {
      {"named order", {"a", "ab", "b", "c"}, {0, 1, 2, 3}},
      {"reversed", {"c", "b", "ab", "a"}, {3, 2, 1, 0}},
      {"repeats", {"ab", "ab", "b", "b", "a"}, {1, 1, 2, 2, 0}},
      {"after the last", {"c", "a", "c", "a"}, {3, 0, 3, 0}},
      {"a prefix of the next", {"a", "x", "a", "abc", "ab"}, {0, std::nullopt, 0, std::nullopt, 1}},
      {"a miss between", {"a", "zz", "ab", "b"}, {0, std::nullopt, 1, 2}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.asked.size(); ++i) EXPECT_EQ(known.find(c.asked[i]), c.places[i]) << c.name << " " << i;
  }
}

TEST(KnownSet, KeepsHugeItemsWhole) {
  std::string huge(1 << 20, 'x');
  // The two paths differ only in the final y, after a million equal characters.
  std::string paths = huge + "|" + huge + "y";
  std::string times(300000, '9');
  KnownSet known(paths, times);
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known.path(0).size(), huge.size());
  EXPECT_EQ(known.path(1).size(), huge.size() + 1);
  EXPECT_EQ(known.find(huge), 0u);
  EXPECT_EQ(known.time(0)->size(), 300000u);
  EXPECT_FALSE(known.time(1));
}

// Many paths with many shared prefixes and repeats: every distinct path is
// found at its first place, and the lookup table can be dropped without
// losing the order.
TEST(KnownSet, HoldsManyPathsOnce) {
  std::string paths;
  // The last 50 000 items repeat the first 50 000, leaving 150 000 distinct paths. No bar follows
  // the last item, since it would add an empty path and make the size 150 001.
  for (int i = 0; i < 200000; ++i) paths += "dir/" + std::to_string(i % 150000) + (i + 1 < 200000 ? "|" : "");
  KnownSet known(paths, "");
  ASSERT_EQ(known.size(), 150000u);
  for (int i = 0; i < 150000; i += 997) EXPECT_EQ(known.find("dir/" + std::to_string(i)), std::size_t(i));
  EXPECT_FALSE(known.find("dir/150000"));
  // From here on only path() is used; find() is not asked again once its table is gone.
  known.release_lookup();
  EXPECT_EQ(known.path(149999), "dir/149999");
}

}  // namespace
}  // namespace norrith
