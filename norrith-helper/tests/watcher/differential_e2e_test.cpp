// The watcher alone keeps every index exact: a few seeded sequences per
// watch backend (and with the helper as an ordinary user, to whom a folder
// of mode 000 is closed), each compared with a fresh walk once the watcher
// has settled. Operations the watcher does not converge on yet are held
// back here (see `held_back`); `make stress` runs every operation.
#include <gtest/gtest.h>

#include "support/differential.h"

namespace norrith::testing::differential {
namespace {

constexpr unsigned kNobody = 65534;

class Differential : public ::testing::TestWithParam<Variant> {};

TEST_P(Differential, SettledIndexEqualsAFreshWalk) {
  const std::string why_not = unavailable(GetParam());
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  Plan plan;
  plan.first = 1;
  plan.count = 3;
  plan.settings.variant = GetParam();
  plan.settings.length = 40;
  for (const std::string& word : all_operations()) {
    if (!held_back(GetParam()).count(word)) plan.settings.operations.insert(word);
  }
  plan = plan_from_environment(plan);
  for (uint64_t seed = plan.first; seed < plan.first + static_cast<uint64_t>(plan.count); ++seed) {
    SequenceRun run = run_seed(plan.settings, seed);
    EXPECT_TRUE(run.outcome.converged) << failure_report(plan.settings, seed, run, true);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Differential,
                         ::testing::Values(Variant{"inotify", 0}, Variant{"inotify", kNobody}, Variant{"fanotify", 0}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name(); });

}  // namespace
}  // namespace norrith::testing::differential
