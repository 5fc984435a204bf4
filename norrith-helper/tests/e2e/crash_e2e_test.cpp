// A few SIGKILLs in each crash scenario, and two processes writing one
// index; the long runs are in the stress tests.
#include "support/crash_scenarios.h"

#include <gtest/gtest.h>

namespace norrith::testing {
namespace {

constexpr int kKillPoints = 4;

TEST(Crash, FirstIndexingWithDocuments) { run_crash_scenario(CrashScenario::FirstIndexingWithDocuments, kKillPoints, 11); }
TEST(Crash, RefreshWithManyChanges) { run_crash_scenario(CrashScenario::RefreshWithManyChanges, kKillPoints, 12); }
TEST(Crash, WatcherBurst) { run_crash_scenario(CrashScenario::WatcherBurst, kKillPoints, 13); }

TEST(ContendingWriters, TwoProcessesRefreshingOneAccountLoseNothingAndDuplicateNothing) {
  run_contending_writers(std::chrono::seconds(4), 21);
}

}  // namespace
}  // namespace norrith::testing
