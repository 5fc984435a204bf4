// Requests on a watched account, in the real executable: once the account
// has been walked under the watch, a request made right after a change
// answers with the change without walking, also below a link's target; an
// account the watcher cannot vouch for, and every request with
// `request_refresh = always`, walks.
#include "json.h"
#include "support/account_fixture.h"
#include "support/helper_process.h"
#include "support/test_hub.h"
#include "watcher/notifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <unistd.h>

namespace norrith::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kWalked = "Syncing files for alice";

class RequestSyncTest : public AccountFixture, public ::testing::WithParamInterface<std::string> {
 public:  // for the changes of the case tables
  using AccountFixture::make_dir;
  using AccountFixture::remove;
  using AccountFixture::storage;
  using AccountFixture::write;

 protected:
  RequestSyncTest() {
    for (const char* folder : {"private/index", "private/IM", "private/logs"}) make_dir(folder);
    write("Docs/old.txt", "old harbour words");
    write("Docs/Sub/inner.txt", "inner lantern words");
  }

  void SetUp() override {
    if (GetParam() == "fanotify") {
      const std::string refusal = fanotify_refusal({tree.root()});
      if (!refusal.empty()) GTEST_SKIP() << "fanotify refused on this machine: " << refusal;
    }
  }

  void start(const std::string& extra = "") {
    helper.reset();
    std::filesystem::remove(tree.root() + "/Helpers/norrith-helper/norrith.log");  // each start's own lines
    helper = std::make_unique<HelperProcess>(tree.root(), "liveindex=on\ndomains=*\nwatch_backend=" + GetParam() +
                                                              "\nhub_url=" + hub.url() + "\n" + extra);
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (helper->log().find("[Watcher] armed ") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << helper->log();
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  // The paths a search for `word` answers, and whether the request walked
  // the storage (its refresh line in the log).
  struct Answer {
    std::set<std::string> paths;
    std::string acl_of_first;
    bool walked = false;
  };
  Answer search(const std::string& word) {
    const std::size_t before = helper->log().size();
    const std::string line = helper->request("1 USER alice REQ {command=searchFiles;filter=" + word + ";}");
    Answer answer;
    Json found = Json::parse(response_json_text(line), nullptr, false);
    EXPECT_TRUE(found.is_array()) << line;
    if (found.is_array()) {
      for (const Json& entry : found) answer.paths.insert(entry["path"].get<std::string>());
      if (!found.empty()) answer.acl_of_first = found[0]["acl"].get<std::string>();
    }
    answer.walked = helper->log().substr(before).find(kWalked) != std::string::npos;
    return answer;
  }

  TestHub hub;
  std::unique_ptr<HelperProcess> helper;
};

// Each change is followed at once by the request: the answer holds it, and
// the storage was not walked for it.
TEST_P(RequestSyncTest, AChangeMadeJustBeforeARequestIsInItsAnswerWithoutAWalk) {
  struct Case {
    const char* name;
    std::function<void(RequestSyncTest&)> change;
    const char* word;
    std::set<std::string> paths;
    const char* acl;  // of the first result, when not null
  };
  const std::vector<Case> cases = {
      {"create", [](RequestSyncTest& t) { t.write("Docs/fresh.txt", "fresh beacon words"); }, "fresh",
       {"Docs/fresh.txt"}, nullptr},
      {"rename a folder",
       [](RequestSyncTest& t) {
         std::filesystem::rename(t.storage("Docs/Sub"), t.storage("Docs/Moved"));
       },
       "inner", {"Docs/Moved/inner.txt"}, nullptr},
      {"delete", [](RequestSyncTest& t) { t.remove("Docs/fresh.txt"); }, "fresh", {}, nullptr},
      {"sidecar edit",
       [](RequestSyncTest& t) {
         t.write("Docs/old.txt.meta", "<meta><ACL><subKey key=\"bob\">read</subKey></ACL></meta>");
       },
       "old", {"Docs/old.txt"}, "bob"},
      {"a file written in a new folder",
       [](RequestSyncTest& t) {
         t.make_dir("New/Deep");
         t.write("New/Deep/plan.txt", "plan compass words");
       },
       "plan", {"New/Deep/plan.txt"}, nullptr},
  };
  start();
  ASSERT_TRUE(search("old").walked) << "the first request walks";
  EXPECT_NE(helper->log().find("INFO Walking alice before the request: no walk since its watch was armed"),
            std::string::npos)
      << helper->log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*this);
    const Answer answer = search(c.word);
    EXPECT_EQ(answer.paths, c.paths);
    if (c.acl != nullptr) {
      EXPECT_NE(answer.acl_of_first.find(c.acl), std::string::npos) << answer.acl_of_first;
    }
    EXPECT_FALSE(answer.walked) << helper->log();
  }
}

// A link to a folder in the storage: a change below its target, made right
// before the request, is in the answer under both paths without a walk,
// whether the link was there before the watcher started (listed at arming)
// or made under the watch; and once the link is gone, under the target's.
TEST_P(RequestSyncTest, AChangeBelowALinksTargetIsInTheAnswerWithoutAWalk) {
  struct Case {
    const char* name;
    bool before_start, made_under_watch, removed;
    std::set<std::string> paths;
  };
  const Case cases[] = {
      {"a link there at the start", true, false, false, {"Docs/Sub/fresh.txt", "A/fresh.txt"}},
      {"a link made under the watch", false, true, false, {"Docs/Sub/fresh.txt", "A/fresh.txt"}},
      {"links there at the start, then removed", true, false, true, {"Docs/Sub/fresh.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Many names: arming lists a folder's names in the file system's order
    // (hashed), and meets the target through one of the links first.
    std::vector<std::string> links{"A"};
    for (char letter = 'B'; c.removed && letter <= 'Z'; ++letter) links.emplace_back(1, letter);
    for (const std::string& link : links) std::filesystem::remove(storage(link));
    std::filesystem::remove(storage("Docs/Sub/fresh.txt"));
    auto make_links = [&] {
      for (const std::string& link : links) ASSERT_EQ(::symlink("Docs/Sub", storage(link).c_str()), 0);
    };
    if (c.before_start) make_links();
    start();
    ASSERT_TRUE(search("old").walked) << "the first request walks";
    if (c.made_under_watch) {
      make_links();
      const Answer linked = search("inner");
      EXPECT_EQ(linked.paths, (std::set<std::string>{"Docs/Sub/inner.txt", "A/inner.txt"}));
      EXPECT_FALSE(linked.walked) << helper->log();
    }
    if (c.removed) {
      for (const std::string& link : links) std::filesystem::remove(storage(link));
      EXPECT_EQ(search("inner").paths, (std::set<std::string>{"Docs/Sub/inner.txt"}));
    }
    write("Docs/Sub/fresh.txt", "fresh beacon words");
    const Answer answer = search("fresh");
    EXPECT_EQ(answer.paths, c.paths);
    EXPECT_FALSE(answer.walked) << helper->log();
  }
}

// The first request after the start walks, saying why; so does every
// request on an account holding a link whose target's changes the watcher
// may not see, and every request with `request_refresh = always`.
TEST_P(RequestSyncTest, WalksWhereTheWatcherCannotVouch) {
  struct Case {
    const char* name;
    const char* settings;
    std::function<void(RequestSyncTest&)> before_start, after_first;
    const char* reason;  // logged, when the setting is auto
  };
  auto link = [](const char* name, std::string text) {
    return [name, text](RequestSyncTest& t) { ASSERT_EQ(::symlink(text.c_str(), t.storage(name).c_str()), 0); };
  };
  const std::string outside = tree.path("outside");
  tree.make_dir("outside");
  const std::vector<Case> cases = {
      {"request_refresh = always", "request_refresh=always\n", nullptr, nullptr, nullptr},
      {"a link leading nowhere met by the walk", "", link("Docs/Shortcut", "Missing"), nullptr,
       "Walking alice before the request: it holds a link the watcher cannot see"},
      {"a link leading nowhere made under the watch", "", nullptr, link("Docs/Jump", "Missing"),
       "Walking alice before the request: it holds a link the watcher cannot see"},
      {"a link out of the storage, every link followed", "follow_links=all\n", link("Docs/Shortcut", outside),
       nullptr, "Walking alice before the request: it holds a link the watcher cannot see"},
      {"a link into a folder of the server's", "", nullptr, link("Docs/Jump", "../private/IM"),
       "Walking alice before the request: it holds a link into a folder the watcher leaves out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(storage("Docs/Shortcut"));
    std::filesystem::remove(storage("Docs/Jump"));
    if (c.before_start) c.before_start(*this);
    start(c.settings);
    EXPECT_TRUE(search("old").walked);
    if (c.after_first) c.after_first(*this);
    write("Docs/later.txt", "later beacon words");
    const Answer second = search("later");
    EXPECT_EQ(second.paths, std::set<std::string>{"Docs/later.txt"});
    EXPECT_TRUE(second.walked) << helper->log();
    if (c.reason != nullptr) {
      EXPECT_NE(helper->log().find(c.reason), std::string::npos) << helper->log();
    }
    remove("Docs/later.txt");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RequestSyncTest, ::testing::Values("inotify", "fanotify"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace norrith::testing
