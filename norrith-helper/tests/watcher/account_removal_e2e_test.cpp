// Accounts deleted or renamed while the watcher runs: their late events must
// not create an index anywhere, neither for a namesake in the main domain
// nor inside the tree being deleted.
#include "support/helper_process.h"
#include "support/test_hub.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace norrith::testing {
namespace {

using namespace std::chrono_literals;

class AccountRemovalTest : public ::testing::Test {
 protected:
  AccountRemovalTest() {
    for (int i = 0; i < 300; ++i) {
      TempTree::write_absolute(domain_account() + "/account.web/Docs/f" + std::to_string(i) + ".txt", "x");
    }
    TempTree::write_absolute(tree.path("Accounts/bob.macnt/account.web/b.txt"), "b");
    helper = std::make_unique<HelperProcess>(tree.root(), "liveindex=on\ndomains=*\nhub_url=" + hub.url() + "\n");
    // The index exists, as on a server that has answered requests for alice.
    std::string line = helper->request("1 REQ {command=searchFiles;account=alice@dom.test;filter=f1}");
    EXPECT_NE(line.find("f1.txt"), std::string::npos) << line;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (helper->log().find("[Watcher] armed ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string domain_account() const { return tree.path("Domains/dom.test/Accounts/alice.macnt"); }
  // Lets the watcher apply what the removal reported (debounce and application).
  void settle() {
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(helper->running());
  }

  TempTree tree;
  TestHub hub;
  std::unique_ptr<HelperProcess> helper;
};

TEST_F(AccountRemovalTest, ADeletedDomainAccountIsNeitherRecreatedNorResolvedToTheMainDomain) {
  fs::remove_all(domain_account());
  settle();
  EXPECT_FALSE(fs::exists(domain_account()));
  EXPECT_FALSE(fs::exists(tree.path("Accounts/alice.macnt")));
}

TEST_F(AccountRemovalTest, ARenamedAccountFolderIsNotMadeAgainUnderItsOldName) {
  const std::string renamed = tree.path("Domains/dom.test/Accounts/alice-old.macnt");
  fs::rename(domain_account(), renamed);
  // Changes inside the moved tree arrive under the old watched paths.
  for (int i = 0; i < 50; ++i) fs::remove(renamed + "/account.web/Docs/f" + std::to_string(i) + ".txt");
  settle();
  EXPECT_FALSE(fs::exists(domain_account()));
  EXPECT_FALSE(fs::exists(tree.path("Accounts/alice.macnt")));
}

TEST_F(AccountRemovalTest, ADeletionStillRunningLeavesNoIndexFolderBehind) {
  // The server's own removal, file by file, the index folder among the first.
  fs::remove_all(domain_account() + "/account.web/private");
  for (int i = 0; i < 300; ++i) {
    fs::remove(domain_account() + "/account.web/Docs/f" + std::to_string(i) + ".txt");
    if (i % 50 == 0) std::this_thread::sleep_for(100ms);  // events of the early removals are applied meanwhile
  }
  settle();
  EXPECT_FALSE(fs::exists(domain_account() + "/account.web/private"));
  EXPECT_TRUE(fs::is_empty(domain_account() + "/account.web/Docs"));
}

}  // namespace
}  // namespace norrith::testing
