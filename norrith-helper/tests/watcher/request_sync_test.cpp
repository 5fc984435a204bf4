// What the watcher vouches for before a request, and the cookie exchange,
// with a stand-in for the watch thread that answers every cookie it finds.
#include "watcher/request_sync.h"

#include "fs_util.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace norrith::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RequestSyncUnitTest : public ::testing::Test {
 protected:
  RequestSyncUnitTest() {
    tree.make_dir("Accounts/alice.macnt/account.web/Docs");
    tree.make_dir("Accounts/bob.macnt/account.web");
    tree.make_dir("Helpers/norrith-helper");
  }

  std::string alice() const { return tree.path("Accounts/alice.macnt/account.web"); }
  std::string bob() const { return tree.path("Accounts/bob.macnt/account.web"); }
  std::string cookies() const { return tree.path("Helpers/norrith-helper/sync-cookies"); }

  std::unique_ptr<RequestSync> make(LinkRule rule = LinkRule::kStorage) {
    return std::make_unique<RequestSync>(std::vector<WatchRoot>{{alice(), "alice"}, {bob(), "bob"}}, cookies(),
                                         rule);
  }

  static void walk(RequestSync& sync, const std::string& root, WalkReport report = {true, false, false}) {
    sync.walk_ended(root, sync.walk_starting(root), report);
  }

  // The request's verdict while a stand-in watch thread answers every cookie
  // made with `held` (what the watch thread still holds for the account).
  SyncVerdict ask(RequestSync& sync, const std::string& root, const std::string& held = "") {
    std::atomic<bool> done{false};
    std::thread watch_thread([&] {
      while (!done) {
        std::vector<std::string> names;
        list_directory(cookies(), names);
        for (const auto& awaited : sync.awaited(names)) sync.answer(awaited.first, held);
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    SyncVerdict verdict = sync.synchronise(root, seconds(30));
    done = true;
    watch_thread.join();
    return verdict;
  }

  TempTree tree;
};

TEST_F(RequestSyncUnitTest, VouchesOnlyAfterAWalkUnderTheArmedWatchWithNothingInDoubt) {
  struct Case {
    const char* name;
    std::function<void(RequestSync&)> steps;
    std::string reason;  // empty: fresh
  };
  auto armed = [](RequestSync& sync) { sync.armed({}, ""); };
  const std::vector<Case> cases = {
      {"walked under the watch", [&](RequestSync& s) { armed(s), walk(s, alice()); }, ""},
      {"not armed", [&](RequestSync& s) { walk(s, alice()); }, "the watcher is not armed"},
      {"no walk yet", [&](RequestSync& s) { armed(s); }, "no walk since its watch was armed"},
      {"the walk started before the arming",
       [&](RequestSync& s) {
         armed(s);
         const uint64_t token = s.walk_starting(alice());
         s.disarmed();
         armed(s);
         s.walk_ended(alice(), token, {true, false, false});
       },
       "no walk since its watch was armed"},
      {"re-armed after the walk", [&](RequestSync& s) { armed(s), walk(s, alice()), s.disarmed(), armed(s); },
       "no walk since its watch was armed"},
      {"a doubt raised while the walk ran",
       [&](RequestSync& s) {
         armed(s);
         const uint64_t token = s.walk_starting(alice());
         s.doubt({alice() + "/Docs/a.txt"});
         s.walk_ended(alice(), token, {true, false, false});
       },
       "changes may have gone unseen since its last walk"},
      {"a doubt after the walk",
       [&](RequestSync& s) { armed(s), walk(s, alice()), s.doubt({alice() + "/Docs"}); },
       "changes may have gone unseen since its last walk"},
      {"a doubt in another account",
       [&](RequestSync& s) { armed(s), walk(s, alice()), s.doubt({bob() + "/x"}); }, ""},
      {"a doubt anywhere",
       [&](RequestSync& s) { armed(s), walk(s, alice()), s.doubt({}); },
       "no walk since its watch was armed"},
      {"a walk that did not complete",
       [&](RequestSync& s) { armed(s), walk(s, alice(), {false, false, false}); },
       "no walk since its watch was armed"},
      {"an index whose successor is still to take over",
       [&](RequestSync& s) { armed(s), walk(s, alice(), {true, false, true}); },
       "no walk since its watch was armed"},
      {"links met by the walk", [&](RequestSync& s) { armed(s), walk(s, alice(), {true, true, false}); },
       "it holds links, whose targets' changes the watcher may not see"},
      {"a link a change showed while the walk ran",
       [&](RequestSync& s) {
         armed(s);
         const uint64_t token = s.walk_starting(alice());
         s.note_link(alice() + "/Docs/link");
         s.walk_ended(alice(), token, {true, false, false});
       },
       "it holds links, whose targets' changes the watcher may not see"},
      {"the links gone by the next walk",
       [&](RequestSync& s) {
         armed(s), walk(s, alice(), {true, true, false}), walk(s, alice());
       },
       ""},
      {"a tree above it not watched",
       [&](RequestSync& s) {
         s.armed({tree.path("Accounts")}, "");
         walk(s, alice());
       },
       "part of its storage is not watched"},
      {"a folder below it not watched",
       [&](RequestSync& s) {
         s.armed({alice() + "/Docs"}, "");
         walk(s, alice());
       },
       "part of its storage is not watched"},
      {"no cookies", [&](RequestSync& s) { s.armed({}, "refused"), walk(s, alice()); },
       "no sync cookies: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RequestSync> sync = make();
    c.steps(*sync);
    const SyncVerdict verdict = ask(*sync, alice());
    EXPECT_EQ(verdict.fresh, c.reason.empty());
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

TEST_F(RequestSyncUnitTest, LinksCountOnlyWhenTheRuleFollowsThem) {
  std::unique_ptr<RequestSync> sync = make(LinkRule::kNone);
  sync->armed({}, "");
  walk(*sync, alice(), {true, true, false});
  EXPECT_TRUE(ask(*sync, alice()).fresh);
}

TEST_F(RequestSyncUnitTest, TheWatchThreadsAnswerAndTheCookieDecide) {
  std::unique_ptr<RequestSync> sync = make();
  EXPECT_EQ(sync->synchronise(tree.path("Accounts/carol.macnt/account.web"), seconds(1)).reason,
            "the watcher does not serve it");
  sync->armed({}, "");
  walk(*sync, alice());
  // The same root written otherwise is the same account.
  EXPECT_TRUE(ask(*sync, tree.path("Accounts/alice.macnt/./account.web")).fresh);
  EXPECT_EQ(ask(*sync, alice(), "a change is still to be written").reason, "a change is still to be written");
  // Nobody answers: the request stops waiting at its bound and walks; its
  // cookie is gone.
  EXPECT_EQ(sync->synchronise(alice(), milliseconds(20)).reason, "the watcher did not answer within the bound");
  std::vector<std::string> left;
  list_directory(cookies(), left);
  EXPECT_TRUE(left.empty());
}

}  // namespace
}  // namespace norrith::testing
