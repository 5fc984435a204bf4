// The live watcher writing a burst of changes into an account while searches
// on the same account run: no request fails, and one refresh afterwards
// leaves the index equal to the tree.
#include "json.h"
#include "support/helper_process.h"
#include "support/temp_tree.h"
#include "support/test_hub.h"
#include "watcher/notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <filesystem>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace norrith::testing {
namespace {

using namespace std::chrono_literals;

// Once per watch backend.
class Load : public ::testing::TestWithParam<std::string> {};

TEST_P(Load, WatcherBurstBesideSearchesLosesNothing) {
  TempTree tree;
  if (GetParam() == "fanotify") {
    const std::string refusal = fanotify_refusal({tree.root()});
    if (!refusal.empty()) GTEST_SKIP() << "fanotify refused on this machine: " << refusal;
  }
  TestHub hub;
  std::string storage = tree.path("Accounts/alice.macnt/account.web");
  fs::create_directories(storage + "/inbox");
  HelperProcess helper(tree.root(), "indexdir=idx\nliveindex=on\ndomains=*\nwatch_backend=" + GetParam() +
                                        "\nhub_url=" + hub.url() + "\n");
  ASSERT_EQ(helper.request("0 INTF"), "0 INTF 1");

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 1500; ++i) {
      TempTree::write_absolute(storage + "/inbox/mail-" + std::to_string(i) + ".txt", "burst word" + std::to_string(i));
      if (i % 10 == 9) {
        fs::remove(storage + "/inbox/mail-" + std::to_string(i - 5) + ".txt");
        std::this_thread::sleep_for(2ms);  // spread the burst over the searches
      }
    }
    writing = false;
  });
  int searches = 0;
  bool all_answered = true;
  while (writing || searches < 5) {
    std::string line = helper.request(std::to_string(searches) + " USER alice REQ command=searchFiles&filter=mail");
    all_answered = all_answered && line.rfind(std::to_string(searches) + " RESP {data=\"[", 0) == 0;
    ++searches;
  }
  writer.join();
  EXPECT_TRUE(all_answered);

  std::string line = helper.request("d USER alice REQ command=fetchFilesIndex");
  ASSERT_NE(line.find("addedCount"), std::string::npos) << line;
  Json dump = Json::parse(read_file(tree.path("Accounts/alice.macnt/idx/sync_files_added.json")));
  std::multiset<std::string> indexed;
  for (const Json& entry : dump["added"]) indexed.insert(entry["path"].get<std::string>());
  std::multiset<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(storage)) {
    on_disk.insert(fs::relative(entry.path(), storage).string());
  }
  // Every path once, none lost, none left over.
  std::vector<std::string> missing, extra;
  std::set_difference(on_disk.begin(), on_disk.end(), indexed.begin(), indexed.end(), std::back_inserter(missing));
  std::set_difference(indexed.begin(), indexed.end(), on_disk.begin(), on_disk.end(), std::back_inserter(extra));
  EXPECT_EQ(missing, std::vector<std::string>{});
  EXPECT_EQ(extra, std::vector<std::string>{});
  // The watcher wrote its changes beside the first indexing and the searches,
  // and announced them one by one: none failed and became a rescan.
  const std::string log = helper.log();
  EXPECT_EQ(log.find("not written"), std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(log.find("could not be written"), std::string::npos);
  const std::vector<HubRequest> announced = hub.requests();
  EXPECT_TRUE(std::ranges::any_of(announced, [](const HubRequest& request) {
    return request.body.find("inbox/mail-") != std::string::npos;
  }));
  EXPECT_TRUE(std::ranges::none_of(announced, [](const HubRequest& request) {
    return request.body.find("\"rescan\":true") != std::string::npos;
  }));
}

INSTANTIATE_TEST_SUITE_P(Backends, Load, ::testing::Values("inotify", "fanotify"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace norrith::testing
