// The live watcher in the real executable: start-up, and file changes
// reaching both the index and the test hub.
#include "json.h"
#include "support/account_fixture.h"
#include "support/helper_process.h"
#include "support/test_hub.h"
#include "watcher/notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

namespace norrith::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The last news of each path over the hub's messages: true = upserted,
// false = deleted. Reads each message once.
class HubNews {
 public:
  const std::map<std::string, bool>& update(const std::vector<HubRequest>& requests) {
    for (; read_ < requests.size(); ++read_) {
      Json message = Json::parse(requests[read_].body, nullptr, false);
      if (!message.is_object()) continue;
      for (const Json& entry : message["payload"]["upserts"]) news_[entry["path"].get<std::string>()] = true;
      for (const Json& path : message["payload"]["deletes"]) news_[path.get<std::string>()] = false;
    }
    return news_;
  }

 private:
  std::size_t read_ = 0;
  std::map<std::string, bool> news_;
};

// Every case runs once per watch backend.
class WatcherEndToEndTest : public AccountFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  WatcherEndToEndTest() {
    for (const char* folder : {"private/index", "private/IM", "private/logs", "private/notes"}) make_dir(folder);
    write("Docs/old.txt", "old words");
  }

  void SetUp() override {
    if (GetParam() == "fanotify") {
      const std::string refusal = fanotify_refusal({tree.root()});
      if (!refusal.empty()) GTEST_SKIP() << "fanotify refused on this machine: " << refusal;
    }
  }

  void start() {
    helper = std::make_unique<HelperProcess>(
        tree.root(), "liveindex=on\ndomains=*\nwatch_backend=" + GetParam() + "\nhub_url=" + hub.url() + "\n");
    ASSERT_TRUE(wait_for_log("[Watcher] armed ")) << helper->log();
  }

  bool wait_for_log(const std::string& fragment) {
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (helper->log().find(fragment) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }

  // Waits until the hub's latest news of every path matches `expected`.
  std::map<std::string, bool> wait_for_news(const std::map<std::string, bool>& expected,
                                            std::chrono::milliseconds timeout = seconds(10)) {
    auto matches = [&](const std::vector<HubRequest>& requests) {
      const std::map<std::string, bool>& news = hub_news.update(requests);
      for (const auto& [path, present] : expected) {
        auto it = news.find(path);
        if (it == news.end() || it->second != present) return false;
      }
      return true;
    };
    return hub_news.update(hub.wait_until(matches, timeout));
  }

  std::set<std::string> indexed() const {
    std::vector<std::string> list = paths();
    return {list.begin(), list.end()};
  }

  TestHub hub;
  HubNews hub_news;
  std::unique_ptr<HelperProcess> helper;
};

TEST_P(WatcherEndToEndTest, StartsAndWatchesAllButTheServersOwnFolders) {
  start();
  std::string log = helper->log();
  const bool marks = GetParam() == "fanotify";
  const std::string backend_line = marks ? "INFO [Watcher] watch backend: fanotify (one mark per file system)\n"
                                         : "INFO [Watcher] watch backend: inotify (one watch per folder)\n";
  // inotify: the storage root, Docs, private and private/notes; fanotify:
  // the one file system that holds them.
  const std::string armed = std::string("INFO [Watcher] armed ") + (marks ? "1" : "4") +
                            " watches (private/index,IM,logs excluded; debounce 50 ms); re-arm every 240s\n";
  for (const std::string& line : {std::string("INFO [Watcher] init: liveindex=on\n"),
                                  std::string("INFO [Watcher] starting, 1 account roots\n"),
                                  std::string("INFO [Watcher] supervisor started (re-arm every 240s, debounce 50 ms)\n"),
                                  backend_line, armed}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// A link leading out of the storage that appears under the watcher is
// neither indexed nor published; a link inside the storage is both.
TEST_P(WatcherEndToEndTest, PublishesLinksInsideTheStorageOnly) {
  start();
  ASSERT_EQ(::symlink("/etc/passwd", storage("Docs/passwd.txt").c_str()), 0);
  ASSERT_EQ(::symlink("old.txt", storage("Docs/inside.txt").c_str()), 0);
  write("Docs/marker.txt", "marker");
  std::map<std::string, bool> news =
      wait_for_news({{"Docs/marker.txt", true}, {"Docs/inside.txt", true}, {"Docs/old.txt", true}});
  EXPECT_TRUE(news.count("Docs/passwd.txt") == 0 || !news.at("Docs/passwd.txt"));
  // No request has run a refresh: the index holds what the watcher applied,
  // and the folder of the changes, which it did not hold, walked whole.
  EXPECT_EQ(indexed(), (std::set<std::string>{"Docs", "Docs/inside.txt", "Docs/marker.txt", "Docs/old.txt"}));
}

// A link made before the watcher started: a change behind its target (the
// kernel names the target's path only) reaches the link's entries too,
// without any request.
TEST_P(WatcherEndToEndTest, ALinkMadeBeforeTheStartFollowsItsTargetsChanges) {
  write("Docs/Sub/c.txt", "gamma");
  ASSERT_EQ(::symlink("Docs/Sub", storage("Link").c_str()), 0);
  start();
  write("Docs/Sub/new.txt", "new words");
  std::map<std::string, bool> news = wait_for_news({{"Docs/Sub/new.txt", true}, {"Link/new.txt", true}});
  EXPECT_TRUE(news.count("Link/new.txt") && news.at("Link/new.txt"));
  EXPECT_TRUE(indexed().count("Link/new.txt"));
}

TEST_P(WatcherEndToEndTest, CarriesEachKindOfChangeToTheIndexAndTheHub) {
  start();
  write("private/IM/chat.txt", "never published");
  write("Docs/new.txt", "fresh words");
  wait_for_news({{"Docs/new.txt", true}});
  EXPECT_TRUE(indexed().count("Docs/new.txt"));

  write("Docs/old.txt", "changed content");
  // The walk of the folder (new to the index) published the old content already.
  auto changed = [](const std::vector<HubRequest>& requests) {
    return std::ranges::any_of(requests, [](const HubRequest& request) {
      return request.body.find("changed content") != std::string::npos;
    });
  };
  hub.wait_until(changed, seconds(10));
  for (const StoredRow& row : rows()) {
    if (row.path == "Docs/old.txt") {
      EXPECT_EQ(row.content_keywords, "changed content");
    }
  }

  remove("Docs/new.txt");
  wait_for_news({{"Docs/new.txt", false}});
  EXPECT_FALSE(indexed().count("Docs/new.txt"));

  std::filesystem::rename(storage("Docs/old.txt"), storage("Docs/renamed.txt"));
  std::map<std::string, bool> news = wait_for_news({{"Docs/old.txt", false}, {"Docs/renamed.txt", true}});
  EXPECT_FALSE(news.at("Docs/old.txt"));
  EXPECT_TRUE(news.at("Docs/renamed.txt"));
  std::set<std::string> stored = indexed();
  EXPECT_TRUE(stored.count("Docs/renamed.txt"));
  EXPECT_FALSE(stored.count("Docs/old.txt"));

  EXPECT_EQ(news.count("private/IM/chat.txt"), 0u);
  EXPECT_EQ(stored.count("private/IM/chat.txt"), 0u);
  EXPECT_EQ(helper->log().find("[Watcher] hub /publish"), std::string::npos) << helper->log();
}

TEST_P(WatcherEndToEndTest, CarriesFolderRenamesAndSidecarsButNeverTheIndexFolder) {
  write("Docs/Sub/Deep/inner.txt", "inner words");
  start();
  std::filesystem::rename(storage("Docs/Sub"), storage("Docs/Moved"));
  std::map<std::string, bool> news = wait_for_news({{"Docs/Sub", false},
                                                    {"Docs/Moved", true},
                                                    {"Docs/Moved/Deep", true},
                                                    {"Docs/Moved/Deep/inner.txt", true}});
  EXPECT_FALSE(news.at("Docs/Sub"));
  EXPECT_TRUE(news.at("Docs/Moved/Deep/inner.txt"));

  // A sidecar's change is its file's change: the entry comes again with the
  // sharing fields read from it.
  const std::size_t published = hub.requests().size();
  write("Docs/Moved/Deep/inner.txt.meta", "<meta><ACL><subKey key=\"bob\">read</subKey></ACL></meta>");
  auto names_bob = [&](const std::vector<HubRequest>& requests) {
    for (std::size_t i = published; i < requests.size(); ++i) {
      if (requests[i].body.find("Docs/Moved/Deep/inner.txt") != std::string::npos &&
          requests[i].body.find("bob") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(names_bob(hub.wait_until(names_bob, seconds(10))));

  std::filesystem::remove_all(storage("Docs/Moved"));
  news = wait_for_news({{"Docs/Moved", false}, {"Docs/Moved/Deep", false}, {"Docs/Moved/Deep/inner.txt", false}});
  EXPECT_FALSE(news.at("Docs/Moved/Deep/inner.txt"));

  std::set<std::string> stored = indexed();
  EXPECT_FALSE(stored.count("Docs/Sub/Deep/inner.txt"));
  EXPECT_FALSE(stored.count("Docs/Moved/Deep/inner.txt"));
  for (const auto& [path, present] : news) EXPECT_FALSE(path.starts_with("private/index")) << path;
  for (const std::string& path : stored) EXPECT_FALSE(path.starts_with("private/index")) << path;
}

TEST_P(WatcherEndToEndTest, IndexesAndPublishesABurstOfAThousandFiles) {
  start();
  std::map<std::string, bool> expected;
  for (int i = 0; i < 1000; ++i) {
    std::string path = "Docs/burst-" + std::to_string(i) + ".txt";
    write(path, "burst file " + std::to_string(i));
    expected[path] = true;
  }
  std::map<std::string, bool> news = wait_for_news(expected, seconds(60));
  std::set<std::string> stored = indexed();
  std::size_t published = 0, present = 0;
  for (const auto& [path, upserted] : expected) {
    published += news.count(path) && news.at(path) ? 1 : 0;
    present += stored.count(path);
  }
  EXPECT_EQ(published, 1000u);
  EXPECT_EQ(present, 1000u);
}

// Not root, the helper cannot read a folder made unreadable; root reads
// everything, so these run the helper as nobody. fanotify needs root, so
// these are inotify's cases alone.
class WatcherAsAnotherUser : public ::testing::Test {
 protected:
  static constexpr unsigned kNobody = 65534;

  WatcherAsAnotherUser() : storage(tree.path("Accounts/alice.macnt/account.web")) {
    ::chmod(tree.root().c_str(), 0755);
    TempTree::write_absolute(storage + "/Docs/Sub/c.txt", "gamma");
  }

  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  }

  // Starts the helper as nobody and indexes the account by a request's
  // walk, so that only the watcher's own marks walk a folder again.
  void start() {
    std::filesystem::create_directories(tree.path("Helpers/norrith-helper"));
    ::chown(tree.path("Helpers/norrith-helper").c_str(), kNobody, kNobody);
    ::chown(tree.path("Accounts/alice.macnt").c_str(), kNobody, kNobody);
    helper = std::make_unique<HelperProcess>(
        tree.root(), "indexdir=idx\nliveindex=on\ndomains=*\nwatch_backend=inotify\nhub_url=" + hub.url() + "\n",
        kNobody);
    for (int i = 0; i < 500 && helper->log().find("[Watcher] armed ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_NE(helper->log().find("[Watcher] armed "), std::string::npos) << helper->log();
    ASSERT_NE(helper->request("1 USER alice REQ {command=fetchFilesIndex;}").find("1 RESP"), std::string::npos);
  }

  // True once the hub's latest news of every path matches `expected`.
  bool news_of(const std::map<std::string, bool>& expected) {
    auto matches = [&](const std::vector<HubRequest>& requests) {
      const std::map<std::string, bool>& news = hub_news.update(requests);
      return std::ranges::all_of(expected, [&](const auto& item) {
        auto it = news.find(item.first);
        return it != news.end() && it->second == item.second;
      });
    };
    return matches(hub.wait_until(matches, seconds(10)));
  }

  TempTree tree;
  const std::string storage;
  TestHub hub;
  HubNews hub_news;
  std::unique_ptr<HelperProcess> helper;
};

// A change inside a closed folder is marked, and taken again once the
// folder's own change (readable again) arrives.
TEST_F(WatcherAsAnotherUser, TakesAChangeItCouldNotReadOnceItsFolderIsReadable) {
  start();
  ::chmod((storage + "/Docs/Sub").c_str(), 0);
  TempTree::write_absolute(storage + "/Docs/Sub/hid.txt", "hidden");
  TempTree::write_absolute(storage + "/Docs/marker.txt", "marker");
  ASSERT_TRUE(news_of({{"Docs/marker.txt", true}}));  // the change in Sub was met before it
  EXPECT_FALSE(hub_news.update(hub.requests()).count("Docs/Sub/hid.txt"));

  ::chmod((storage + "/Docs/Sub").c_str(), 0755);
  EXPECT_TRUE(news_of({{"Docs/Sub/hid.txt", true}})) << helper->log();
}

// A folder that arrives while a folder above it is closed cannot be watched
// then; once the folder above opens, it is, so a change in it made
// afterwards is seen.
TEST_F(WatcherAsAnotherUser, WatchesAFolderThatArrivedWhileAFolderAboveItWasClosed) {
  TempTree::write_absolute(tree.path("outside/In/x.txt"), "x");
  start();
  ::chmod((storage + "/Docs").c_str(), 0);
  std::filesystem::rename(tree.path("outside/In"), storage + "/Docs/Sub/In");
  TempTree::write_absolute(storage + "/marker.txt", "marker");
  ASSERT_TRUE(news_of({{"marker.txt", true}}));  // the arrival was met, and could not be watched, before it
  ::chmod((storage + "/Docs").c_str(), 0755);
  ASSERT_TRUE(news_of({{"Docs/Sub/In/x.txt", true}})) << helper->log();
  TempTree::write_absolute(storage + "/Docs/Sub/In/later.txt", "later");
  EXPECT_TRUE(news_of({{"Docs/Sub/In/later.txt", true}})) << helper->log();
}

INSTANTIATE_TEST_SUITE_P(Backends, WatcherEndToEndTest, ::testing::Values("inotify", "fanotify"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace norrith::testing
