// The differential test's second form: every operation is followed at once,
// with no settling, by a request on every account, and each account's index
// must then equal what a fresh walk of the same tree gives. A few seeds per
// watch backend (and with the helper as an ordinary user); `make stress`
// runs 200. The operations held back are the first form's.
#include <gtest/gtest.h>

#include "support/differential.h"

namespace norrith::testing::differential {
namespace {

constexpr unsigned kNobody = 65534;

class RequestDifferential : public ::testing::TestWithParam<Variant> {};

TEST_P(RequestDifferential, EachRequestRightAfterAnOperationAnswersAsAWalk) {
  const std::string why_not = unavailable(GetParam());
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  Plan plan;
  plan.first = 1;
  plan.count = 2;
  plan.settings.variant = GetParam();
  plan.settings.length = 40;
  plan.settings.ask_after_each = true;
  for (const std::string& word : all_operations()) {
    if (!held_back(GetParam()).count(word)) plan.settings.operations.insert(word);
  }
  plan = plan_from_environment(plan);
  for (uint64_t seed = plan.first; seed < plan.first + static_cast<uint64_t>(plan.count); ++seed) {
    SequenceRun run = run_seed(plan.settings, seed);
    EXPECT_TRUE(run.outcome.converged) << failure_report(plan.settings, seed, run, true);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RequestDifferential,
                         ::testing::Values(Variant{"inotify", 0}, Variant{"inotify", kNobody}, Variant{"fanotify", 0}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name(); });

}  // namespace
}  // namespace norrith::testing::differential
