// The watcher's differential test at length: 200 seeds of 40 operations per
// watch backend (and with the helper as an ordinary user), every operation
// word. Failing seeds are listed; the first of each variant is shrunk to a
// minimal sequence.
#include <gtest/gtest.h>

#include <iostream>

#include "support/differential.h"

namespace norrith::testing::differential {
namespace {

constexpr unsigned kNobody = 65534;

class DifferentialStress : public ::testing::TestWithParam<Variant> {
 protected:
  // Runs every seed of the plan; the first failing one is shrunk and
  // reported, the others listed.
  void run_plan(const Plan& plan, const char* failure) {
    std::vector<uint64_t> failed;
    for (uint64_t seed = plan.first; seed < plan.first + static_cast<uint64_t>(plan.count); ++seed) {
      SequenceRun run = run_seed(plan.settings, seed);
      if (run.outcome.converged) continue;
      if (failed.empty()) ADD_FAILURE() << failure_report(plan.settings, seed, run, true);
      failed.push_back(seed);
    }
    std::string list;
    for (uint64_t seed : failed) list += " " + std::to_string(seed);
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << plan.count << " seeds " << failure << " "
                                << GetParam().name() << ":" << list;
  }
};

TEST_P(DifferentialStress, TwoHundredSeedsConverge) {
  const std::string why_not = unavailable(GetParam());
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  Plan plan;
  plan.first = 1000;
  plan.count = 200;
  plan.settings.variant = GetParam();
  plan.settings.length = 40;
  const std::vector<std::string>& words = all_operations();
  plan.settings.operations.insert(words.begin(), words.end());
  run_plan(plan_from_environment(plan), "did not converge on");
}

// The second form: a request on every account right after each operation.
TEST_P(DifferentialStress, TwoHundredSeedsAnswerEachRequestAsAWalk) {
  const std::string why_not = unavailable(GetParam());
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  Plan plan;
  plan.first = 3000;
  plan.count = 200;
  plan.settings.variant = GetParam();
  plan.settings.length = 40;
  plan.settings.ask_after_each = true;
  const std::vector<std::string>& words = all_operations();
  plan.settings.operations.insert(words.begin(), words.end());
  run_plan(plan_from_environment(plan), "answered otherwise than a walk on");
}

INSTANTIATE_TEST_SUITE_P(Backends, DifferentialStress,
                         ::testing::Values(Variant{"inotify", 0}, Variant{"inotify", kNobody}, Variant{"fanotify", 0}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name(); });

}  // namespace
}  // namespace norrith::testing::differential
