// The periodic re-arm in the real executable, with inotify (the backend of
// a helper without CAP_SYS_ADMIN): a request after re-arms, right after a
// change, still answers from the index without walking the storage, as the
// server's user and as another one. The re-arm period is shortened through
// NORRITH_REARM_PERIOD_MS.
#include "json.h"
#include "support/helper_process.h"
#include "support/temp_tree.h"
#include "support/test_hub.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace norrith::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr unsigned kNobody = 65534;
constexpr const char* kRearming = "[Watcher] re-arming (re-registering kernel handles)";

class RearmEndToEndTest : public ::testing::TestWithParam<unsigned> {
 protected:
  RearmEndToEndTest() : storage_(tree_.path("Accounts/alice.macnt/account.web")) {
    ::chmod(tree_.root().c_str(), 0755);
    for (const char* folder : {"private/index", "private/IM", "private/logs", "Docs/Sub"}) {
      std::filesystem::create_directories(storage_ + "/" + folder);
    }
    TempTree::write_absolute(storage_ + "/Docs/old.txt", "old harbour words");
  }

  void SetUp() override {
    if (GetParam() != 0 && ::getuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  }

  void start() {
    std::filesystem::create_directories(tree_.path("Helpers/norrith-helper"));
    if (GetParam() != 0) {
      ::chown(tree_.path("Helpers/norrith-helper").c_str(), GetParam(), GetParam());
      ::chown(tree_.path("Accounts/alice.macnt").c_str(), GetParam(), GetParam());
    }
    LaunchOptions options;
    options.environment = {{"NORRITH_REARM_PERIOD_MS", "300"}};
    options.run_as = GetParam();
    helper_ = std::make_unique<HelperProcess>(
        tree_.root(), "indexdir=idx\nliveindex=on\ndomains=*\nwatch_backend=inotify\nhub_url=" + hub_.url() + "\n",
        options);
    ASSERT_TRUE(log_shows_after(0, "[Watcher] armed ")) << helper_->log();
  }

  // True once the log, from `offset` on, holds `text`.
  bool log_shows_after(std::size_t offset, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = helper_->log();
      if (log.size() > offset && log.find(text, offset) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // The paths a search for `word` answers, and the log lines it wrote.
  std::set<std::string> search(const std::string& word, std::string& log_lines) {
    const std::size_t before = helper_->log().size();
    const std::string line = helper_->request("1 USER alice REQ {command=searchFiles;filter=" + word + ";}");
    std::set<std::string> paths;
    Json found = Json::parse(response_json_text(line), nullptr, false);
    EXPECT_TRUE(found.is_array()) << line;
    if (found.is_array()) {
      for (const Json& entry : found) paths.insert(entry["path"].get<std::string>());
    }
    log_lines = helper_->log().substr(before);
    return paths;
  }

  TempTree tree_;
  const std::string storage_;
  TestHub hub_;
  std::unique_ptr<HelperProcess> helper_;
};

// The first request walks (the watch's first); after two re-arms, a file
// made just before a request is in its answer, and nothing walked.
TEST_P(RearmEndToEndTest, ARequestAfterReArmsIsAnsweredWithoutAWalk) {
  start();
  std::string lines;
  EXPECT_EQ(search("old", lines), std::set<std::string>{"Docs/old.txt"});
  EXPECT_NE(lines.find("Walking alice before the request"), std::string::npos) << lines;

  std::size_t offset = helper_->log().size();
  for (int rearm = 0; rearm < 2; ++rearm) {
    ASSERT_TRUE(log_shows_after(offset, kRearming)) << helper_->log();
    offset = helper_->log().find(kRearming, offset) + 1;
    ASSERT_TRUE(log_shows_after(offset, "[Watcher] armed ")) << helper_->log();
  }
  TempTree::write_absolute(storage_ + "/Docs/Sub/fresh.txt", "fresh beacon words");
  EXPECT_EQ(search("fresh", lines), std::set<std::string>{"Docs/Sub/fresh.txt"});
  EXPECT_EQ(lines.find("Walking alice before the request"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Syncing files for alice"), std::string::npos) << lines;
}

INSTANTIATE_TEST_SUITE_P(Users, RearmEndToEndTest, ::testing::Values(0u, kNobody),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return info.param == 0 ? std::string("own_user") : std::string("nobody");
                         });

}  // namespace
}  // namespace norrith::testing
