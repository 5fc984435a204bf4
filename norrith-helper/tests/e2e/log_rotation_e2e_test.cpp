// The log under a rotation during a burst of requests: the log is renamed
// away while answers are flowing, as logrotate does, and every request's
// line must be in the renamed file or in the new one, once.
#include "support/helper_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace norrith::testing {
namespace {

using namespace std::chrono_literals;

// For each token 1..count, how many "Received: <token> INTF" lines the text holds.
void count_received(const std::string& text, std::vector<int>& seen) {
  std::istringstream in(text);
  const std::string marker = " INFO Received: ";
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::size_t token = std::stoul(line.substr(at + marker.size()));
    if (token < seen.size()) ++seen[token];
  }
}

TEST(LogRotationE2E, RenameDuringABurstOfRequestsLosesNoLine) {
  TempTree tree;
  tree.make_dir("Accounts");
  HelperProcess helper(tree.root(), "loglevel = 3\n");
  const std::string log = helper.program_dir() + "/norrith.log";
  const std::string rotated = log + ".1";
  constexpr int kBurst = 20000;
  constexpr int kAfter = 100;

  std::string burst;
  for (int n = 1; n <= kBurst; ++n) burst += std::to_string(n) + " INTF\n";
  helper.send_raw(burst);
  for (int n = 1; n <= kBurst; ++n) {
    ASSERT_EQ(helper.read_line(), std::to_string(n) + " INTF 1");
    if (n == kBurst / 2) {
      ASSERT_EQ(std::rename(log.c_str(), rotated.c_str()), 0);
    }
  }
  // Past the helper's next look at the file, so that the new one must exist.
  std::this_thread::sleep_for(1100ms);
  for (int n = kBurst + 1; n <= kBurst + kAfter; ++n) {
    ASSERT_EQ(helper.request(std::to_string(n) + " INTF"), std::to_string(n) + " INTF 1");
  }

  std::vector<int> in_rotated(kBurst + kAfter + 1), in_new(kBurst + kAfter + 1);
  count_received(read_file(rotated), in_rotated);
  count_received(read_file(log), in_new);
  int lost = 0, doubled = 0;
  for (int n = 1; n <= kBurst + kAfter; ++n) {
    int times = in_rotated[n] + in_new[n];
    lost += times == 0;
    doubled += times > 1;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(in_rotated[1], 1) << "the lines before the rotation belong in the renamed file";
  for (int n = kBurst + 1; n <= kBurst + kAfter; ++n) ASSERT_EQ(in_new[n], 1) << "no new log file: " << n;
}

}  // namespace
}  // namespace norrith::testing
