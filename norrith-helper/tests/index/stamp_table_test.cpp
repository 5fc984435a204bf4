// The refresh's compact stamps: time texts as integer keys, and the path
// table that holds one stamp per path.
#include "index/entry.h"
#include "index/stamp_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norrith::testing {
namespace {

TEST(TimeKey, EqualKeysExactlyForEqualTexts) {
  // Every formatted time reads back to its own key.
  for (int64_t seconds : {int64_t{0}, int64_t{59}, int64_t{951782400} /* 2000-02-29 */, int64_t{1709647629},
                          int64_t{4107542400} /* 2100-03-01 */, int64_t{253402300799}}) {
    std::string text = format_file_time(seconds);
    ASSERT_FALSE(text.empty()) << seconds;
    EXPECT_EQ(time_key(seconds), seconds);
    EXPECT_EQ(time_key_of_text(text), seconds) << text;
  }
  // Times that format to "" share the key of "".
  for (int64_t seconds : {int64_t{-1}, int64_t{253402300800}, INT64_MIN, INT64_MAX}) {
    EXPECT_EQ(format_file_time(seconds), "");
    EXPECT_EQ(time_key(seconds), kNoTime);
  }
  EXPECT_EQ(time_key_of_text(""), kNoTime);
  // Texts that no time formats to never equal a fresh key.
  for (const char* odd : {"2024-02-30T00:00:00", "2023-02-29T00:00:00", "2024-03-05 14:07:09",
                          "2024-03-05T14:07:09Z", "2024-03-05T14:07", "1969-12-31T23:59:59",
                          "2024-13-01T00:00:00", "2024-03-05T24:00:00", "2024-03-05T14:60:09",
                          "+024-03-05T14:07:09", "2024-03-05T14:07:6x", "0000-00-00T00:00:00", "garbage",
                          "1900-02-29T00:00:00", "2100-02-29T00:00:00", "2024-04-31T00:00:00",
                          "2024/03/05T14:07:09", "2024-03-05T14-07:09", "2024-03-05t14:07:09"}) {
    EXPECT_EQ(time_key_of_text(odd), kOddTime) << odd;
  }
  // Every day of a span holding common, leap and century years reads back.
  for (int64_t seconds = int64_t{946684800} - 86400 * 400; seconds < int64_t{4107542400} + 86400 * 400;
       seconds += 86400 * 7 + 3599) {
    EXPECT_EQ(time_key_of_text(format_file_time(seconds)), seconds) << format_file_time(seconds);
  }
}

TEST(StampTable, KeepsOneStampPerPathThroughGrowth) {
  StampTable table;
  std::vector<std::string> paths = {"", "a", "a/b", "a/b/", "A", "Entwürfe/Plan.txt", std::string(100000, 'x')};
  for (int i = 0; i < 20000; ++i) paths.push_back("folder " + std::to_string(i % 50) + "/file " + std::to_string(i));
  paths.push_back(std::string(70000, 'y'));
  paths.push_back("after the long ones");
  Stamp* first = nullptr;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Stamp& stamp = table.find_or_add(paths[i]);
    EXPECT_FALSE(stamp.stored) << paths[i];
    stamp.modified = static_cast<int64_t>(i);
    stamp.stored = i % 2 == 0;
    if (i == 0) first = &stamp;
  }
  EXPECT_EQ(table.size(), paths.size());
  EXPECT_EQ(first, &table.find_or_add(""));  // references outlive the growth
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Stamp& stamp = table.find_or_add(paths[i]);
    EXPECT_EQ(stamp.modified, static_cast<int64_t>(i)) << paths[i];
    EXPECT_EQ(stamp.stored, i % 2 == 0) << paths[i];
  }
  EXPECT_EQ(table.size(), paths.size());

  std::size_t visited = 0;
  table.for_each([&](std::string_view path, Stamp& stamp) {
    EXPECT_EQ(path, paths[visited]) << visited;
    EXPECT_EQ(stamp.modified, static_cast<int64_t>(visited));
    ++visited;
  });
  EXPECT_EQ(visited, paths.size());
}

// Loaded stamps are found whatever order the walk asks in: the order they
// were loaded, with paths gone and new ones between, or any other order.
TEST(StampTable, FindsLoadedStampsInAnyLookupOrder) {
  std::vector<std::string> loaded;
  for (int i = 0; i < 5000; ++i) loaded.push_back("f" + std::to_string(i / 100) + "/file " + std::to_string(i));
  struct Order {
    const char* name;
    std::vector<std::size_t> lookups;  // indexes into `loaded`; SIZE_MAX asks for a new path
  };
  std::vector<Order> orders = {{"as loaded", {}}, {"reversed", {}}, {"gaps and new paths", {}}};
  for (std::size_t i = 0; i < loaded.size(); ++i) orders[0].lookups.push_back(i);
  for (std::size_t i = loaded.size(); i-- > 0;) orders[1].lookups.push_back(i);
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (i % 7 == 3) continue;  // gone from the tree
    if (i % 11 == 0) orders[2].lookups.push_back(SIZE_MAX);
    orders[2].lookups.push_back(i);
  }
  for (const Order& order : orders) {
    StampTable table;
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      Stamp& stamp = table.add_new(loaded[i]);
      stamp.modified = static_cast<int64_t>(i);
      stamp.stored = true;
    }
    std::size_t added = 0;
    for (std::size_t index : order.lookups) {
      if (index == SIZE_MAX) {
        Stamp& fresh = table.find_or_add("new/" + std::to_string(added++));
        EXPECT_FALSE(fresh.stored) << order.name;
        continue;
      }
      Stamp& stamp = table.find_or_add(loaded[index]);
      EXPECT_TRUE(stamp.stored) << order.name << " " << loaded[index];
      EXPECT_EQ(stamp.modified, static_cast<int64_t>(index)) << order.name;
      EXPECT_FALSE(stamp.seen) << order.name << " asked twice for " << loaded[index];
      stamp.seen = true;
    }
    EXPECT_EQ(table.size(), loaded.size() + added) << order.name;
    // A path added by the walk is found again, not added twice.
    if (added > 0) {
      table.find_or_add("new/0");
      EXPECT_EQ(table.size(), loaded.size() + added) << order.name;
    }
  }
}

}  // namespace
}  // namespace norrith::testing
