// SIGKILL at many seeded moments of each crash scenario; each point restarts
// the helper and compares its index with a fresh one.
#include "support/crash_scenarios.h"

#include <gtest/gtest.h>

namespace norrith::testing {
namespace {

constexpr int kKillPoints = 24;

TEST(CrashStress, FirstIndexingWithDocuments) {
  run_crash_scenario(CrashScenario::FirstIndexingWithDocuments, kKillPoints, 101);
}
TEST(CrashStress, RefreshWithManyChanges) { run_crash_scenario(CrashScenario::RefreshWithManyChanges, kKillPoints, 102); }
TEST(CrashStress, WatcherBurst) { run_crash_scenario(CrashScenario::WatcherBurst, kKillPoints, 103); }

TEST(CrashStress, TwoProcessesRefreshingOneAccount) { run_contending_writers(std::chrono::seconds(60), 104); }

}  // namespace
}  // namespace norrith::testing
