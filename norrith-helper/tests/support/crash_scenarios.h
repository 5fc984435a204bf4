// Kills the real helper with SIGKILL at seeded random moments of a scenario,
// starts it again, and checks the index after one refresh: the database is
// sound, holds one row per path, and equals a fresh index of the same tree.
// Also two processes writing one index at once. Shared by the short runs in
// the tests and the long ones in the stress run.
#pragma once

#include <chrono>
#include <cstdint>

namespace norrith::testing {

enum class CrashScenario {
  FirstIndexingWithDocuments,  // killed while a first refresh extracts documents
  RefreshWithManyChanges,      // killed while a refresh writes and removes many entries
  WatcherBurst,                // killed while the live watcher applies a burst of changes
};

// Runs `kill_points` kills of the scenario, the moments drawn from `seed`
// (the same seed gives the same moments relative to the operation's length).
// Reports failures through GoogleTest, naming the seed and the kill point.
void run_crash_scenario(CrashScenario scenario, int kill_points, uint32_t seed);

// Two helper processes refresh the same account in a loop for `duration`
// while the tree changes under them; then one refresh must give what a fresh
// index of the tree gives, with no duplicate and no lost row.
void run_contending_writers(std::chrono::milliseconds duration, uint32_t seed);

}  // namespace norrith::testing
