/*
 * Drives a debouncer through hand-made times and checks when it releases held changes, in what
 * order, and how renames join paths into one change. The fixture turns millisecond offsets into
 * time points from one start, so no case sleeps or depends on how fast it runs. Each case feeds
 * events in, then asks what has settled at a chosen offset; taking a change removes it, so later
 * calls see only what is still held.
 */
#include "watcher/debouncer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace norrith {
namespace {

using Clock = Debouncer::Clock;
using EventPaths = std::vector<std::vector<std::string>>;

// Also expects that no event asks for a rescan, so every comparison made through it checks that
// too.
EventPaths paths_of(const std::vector<ChangeEvent>& events) {
  EventPaths paths;
  for (const ChangeEvent& event : events) {
    EXPECT_FALSE(event.rescan);
    paths.push_back(event.paths);
  }
  return paths;
}

class DebouncerTest : public ::testing::Test {
 protected:
  Clock::time_point at(int milliseconds) const {
    return start_ + std::chrono::milliseconds(milliseconds);
  }
  EventPaths settled_at(int milliseconds) { return paths_of(debouncer_.take_settled(at(milliseconds))); }

  Debouncer debouncer_{std::chrono::milliseconds(50)};

 private:
  Clock::time_point start_ = Clock::now();
};

// The last event counts, not the first: 31 + 50 = 81, so nothing comes out at 50 or 80, and the
// limit itself is already enough.
TEST_F(DebouncerTest, HoldsAPathUntilItWasQuietForTheDebounceTimeThenMergesItsEvents) {
  debouncer_.add("/r/a", at(0));
  debouncer_.add("/r/a", at(30));
  debouncer_.add("/r/a", at(31));
  EXPECT_EQ(settled_at(50), EventPaths{});
  EXPECT_EQ(settled_at(80), EventPaths{});
  EXPECT_EQ(settled_at(81), (EventPaths{{"/r/a"}}));
  EXPECT_TRUE(debouncer_.empty());
}

// The second event on /r/b moves its release to 70 but not its place: it was first seen at 0,
// before /r/a at 5.
TEST_F(DebouncerTest, DeliversPathsSettledTogetherInOrderOfTheirFirstEvent) {
  debouncer_.add("/r/b", at(0));
  debouncer_.add("/r/a", at(5));
  debouncer_.add("/r/c", at(10));
  debouncer_.add("/r/b", at(20));
  EXPECT_EQ(settled_at(70), (EventPaths{{"/r/b"}, {"/r/a"}, {"/r/c"}}));
}

TEST_F(DebouncerTest, ReleasesQuietPathsWhileBusyOnesAreStillHeld) {
  debouncer_.add("/r/busy", at(0));
  debouncer_.add("/r/quiet", at(10));
  debouncer_.add("/r/busy", at(40));
  EXPECT_EQ(settled_at(60), (EventPaths{{"/r/quiet"}}));
  EXPECT_EQ(settled_at(90), (EventPaths{{"/r/busy"}}));
}

TEST_F(DebouncerTest, NextSettleIsWhenTheQuietestHeldChangeSettles) {
  debouncer_.add("/r/a", at(0));
  debouncer_.add("/r/b", at(10));
  EXPECT_EQ(debouncer_.next_settle(), at(50));
  debouncer_.add("/r/a", at(20));  // a is now the busier one
  EXPECT_EQ(debouncer_.next_settle(), at(60));
  // Taking /r/b at 60 leaves only /r/a, last seen at 20, hence 70 next.
  EXPECT_EQ(settled_at(60), (EventPaths{{"/r/b"}}));
  EXPECT_EQ(debouncer_.next_settle(), at(70));
}

TEST_F(DebouncerTest, APathSeenAgainAfterItSettledIsANewChange) {
  debouncer_.add("/r/a", at(0));
  EXPECT_EQ(settled_at(50), (EventPaths{{"/r/a"}}));
  debouncer_.add("/r/a", at(60));
  EXPECT_EQ(settled_at(100), EventPaths{});
  EXPECT_EQ(settled_at(110), (EventPaths{{"/r/a"}}));
}

// A rename is one change with the old path first, wherever either path's
// earlier events are held.
struct RenameCase {
  const char* name;
  // Each gets one plain event, in this order, before the rename.
  std::vector<std::string> held_before;
  EventPaths expected;
};

TEST_F(DebouncerTest, DeliversARenameAsOneChangeOldPathFirst) {
  const RenameCase cases[] = {
      {"nothing held", {}, {{"/r/old", "/r/new"}}},
      {"old path held", {"/r/old"}, {{"/r/old", "/r/new"}}},
      {"new path held", {"/r/new"}, {{"/r/old", "/r/new"}}},
      {"both held apart, new first", {"/r/new", "/r/x", "/r/old"}, {{"/r/old", "/r/new"}, {"/r/x"}}},
      {"unrelated path held", {"/r/x"}, {{"/r/x"}, {"/r/old", "/r/new"}}},
  };
  for (const RenameCase& rename : cases) {
    SCOPED_TRACE(rename.name);
    // A new debouncer per case, so that nothing held carries over. All events fall at 10, so 59 is
    // one short of settling. With both paths held apart, the joined change takes the earlier
    // place, ahead of /r/x.
    Debouncer debouncer(std::chrono::milliseconds(50));
    for (const std::string& path : rename.held_before) debouncer.add(path, at(10));
    debouncer.add_rename("/r/old", "/r/new", at(10));
    EXPECT_EQ(paths_of(debouncer.take_settled(at(59))), EventPaths{});
    EXPECT_EQ(paths_of(debouncer.take_settled(at(60))), rename.expected);
    EXPECT_TRUE(debouncer.empty());
  }
}

TEST_F(DebouncerTest, HoldsARenameUntilNeitherPathHadAnEvent) {
  debouncer_.add_rename("/r/old", "/r/new", at(0));
  // An event on one path delays the whole rename: 30 + 50 = 80.
  debouncer_.add("/r/new", at(30));
  EXPECT_EQ(settled_at(60), EventPaths{});
  EXPECT_EQ(settled_at(80), (EventPaths{{"/r/old", "/r/new"}}));
}

TEST_F(DebouncerTest, ChainsRenamesOfOnePathIntoOneChange) {
  debouncer_.add_rename("/r/a", "/r/b", at(0));
  debouncer_.add_rename("/r/b", "/r/c", at(10));
  EXPECT_EQ(settled_at(60), (EventPaths{{"/r/a", "/r/b", "/r/c"}}));
}

}  // namespace
}  // namespace norrith
