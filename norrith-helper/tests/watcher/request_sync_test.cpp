// What the watcher vouches for before a request, and the cookie exchange,
// with a stand-in for the watch thread that answers every cookie it finds.
#include "watcher/request_sync.h"

#include "fs_util.h"
#include "support/account_fixture.h"
#include "support/temp_tree.h"
#include "watcher/apply.h"
#include "watcher/watch_loop.h"
#include "watcher/watch_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace norrith::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks when a request may be answered from the index without a walk. A RequestSync is told of
// arming, walks and doubts, and synchronise turns that state into a verdict: fresh, or a reason to
// walk. A request it may vouch for also leaves a cookie file, which the watch thread must answer
// before the verdict is given. The tests drive this state by hand, then check links on a real
// tree, and finally run the watch thread's own loop against a scripted notifier.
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

  // walk_starting hands out a token that walk_ended gives back, tying the end of a walk to the
  // state at its start. The default report is that of a completed walk; its first flag false means
  // the walk did not complete, and its third true means a successor index is still to take over.
  static void walk(RequestSync& sync, const std::string& root, WalkReport report = {true, false, false}) {
    sync.walk_ended(root, sync.walk_starting(root), report);
  }

  // The request's verdict while a stand-in watch thread answers every cookie
  // made with `held` (what the watch thread still holds for the account).
  SyncVerdict ask(RequestSync& sync, const std::string& root, const std::string& held = "") {
    // Shared by both threads, hence atomic. The lambda also captures sync and held by reference,
    // so the thread is joined before this method returns.
    std::atomic<bool> done{false};
    std::thread watch_thread([&] {
      while (!done) {
        std::vector<std::string> names;
        list_directory(cookies(), names);
        // awaited picks out the names a request is waiting on. An empty held lets the verdict be
        // fresh; other text becomes the reason to walk.
        for (const auto& awaited : sync.awaited(names)) sync.answer(awaited.first, held);
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    // The bound is far longer than the polling interval of one millisecond, so a slow machine does
    // not turn an expected answer into a timeout.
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
  // The steps run in the order written, also where commas join them. Doubts differ in reach: one
  // naming a path touches just the account holding it and leaves its walk on record, while an
  // empty list means anywhere and gives the same reason as if no walk had been made.
  const std::vector<Case> cases = {
      {"walked under the watch", [&](RequestSync& s) { armed(s), walk(s, alice()); }, ""},
      {"not armed", [&](RequestSync& s) { walk(s, alice()); }, "the watcher is not armed"},
      {"no walk yet", [&](RequestSync& s) { armed(s); }, "no walk since its watch was armed"},
      {"the walk started before the arming",
       [&](RequestSync& s) {
         // The token dates from the first arming. Between disarmed and the second armed, changes
         // could pass unseen, so a walk that spans the gap must not count even though it ends
         // under an armed watch.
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
         // The doubt falls between start and end. The walk may already have read that folder, so
         // its completion must not clear the doubt.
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
      {"a tree above it not watched",
       [&](RequestSync& s) {
         // The first argument lists places that could not be watched. A place above the account
         // counts against it just as one below it does, so the comparison has to work in both
         // directions.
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
    // Each case gets its own object, so no arming, walk or doubt carries over from the case
    // before.
    std::unique_ptr<RequestSync> sync = make();
    c.steps(*sync);
    const SyncVerdict verdict = ask(*sync, alice());
    EXPECT_EQ(verdict.fresh, c.reason.empty());
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

// An account holding links is vouched for when every link leads inside the
// watched tree, where changes below its target are seen and followed to it;
// otherwise the request walks, saying why. The link map is the watcher's
// own, filled by a look at the tree as at arming.
class LinkStandingTest : public AccountFixture {};

// Each case builds a small storage with one link, fills the link map through find_links and
// compares the reason links_standing gives.
TEST_F(LinkStandingTest, VouchesForLinksWhoseTargetsTheWatcherSees) {
  struct Case {
    const char* name;
    const char* rule;
    const char* link;
    std::string text;
    std::string reason;  // empty: vouched for
  };
  const std::string outside = tree.path("outside");
  const std::string unseen = "it holds a link the watcher cannot see";
  const std::string left_out = "it holds a link into a folder the watcher leaves out";
  // Relative texts resolve from the folder holding the link: Other/ToSub with ../Docs/Sub reaches
  // Docs/Sub, and Docs/Sub/Up with .. reaches Docs, which contains the link itself. The rule
  // matters as much as the target: the link to the outside folder is harmless under storage, where
  // it is not followed, but unseen under all.
  const Case cases[] = {
      {"to a folder inside", "storage", "Other/ToSub", "../Docs/Sub", ""},
      {"to a file inside", "storage", "Memo.lnk", "Docs/a.txt", ""},
      {"to a folder inside, every link followed", "all", "Other/ToSub", "../Docs/Sub", ""},
      {"leading nowhere", "storage", "Other/Gone", "../Docs/Missing", unseen},
      {"through a file", "storage", "Other/Through", "../Docs/a.txt/x", unseen},
      {"out of the storage, not followed", "storage", "Out", outside, ""},
      {"out of the storage, followed", "all", "Out", outside, unseen},
      {"into a folder of the server's", "storage", "ToIM", "private/IM/inbox", left_out},
      {"to a folder holding the index", "storage", "ToPrivate", "private", left_out},
      {"to a folder above it", "storage", "Docs/Sub/Up", "..", "it holds a link into a folder that holds it"},
      {"to the storage itself", "storage", "Docs/Top", "..", "it holds a link into a folder that holds it"},
      {"leading nowhere, no link followed", "none", "Other/Gone", "../Docs/Missing", ""},
  };
  tree.make_dir("outside");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The storage is rebuilt for each case, since a link left from an earlier one would add its
    // own reason to the result.
    tree.remove("Accounts/alice.macnt/account.web");
    for (const char* folder : {"Docs/Sub", "Other", "private/index", "private/IM/inbox", "private/logs"}) {
      make_dir(folder);
    }
    write("Docs/a.txt", "alpha");
    // symlink stores the text without checking it, so links that lead nowhere or through a file
    // can be made the same way as the others.
    ASSERT_EQ(::symlink(c.text.c_str(), storage(c.link).c_str()), 0);
    // Set before find_links and unwatched_folders, which both take this config.
    config.set("follow_links", c.rule);
    UnreadFolders unread;
    find_links(config, {storage(), account}, unread);
    EXPECT_EQ(links_standing(&unread.links_by_root[storage()], &unread.unseen_links_by_root[storage()],
                             unwatched_folders(config)),
              c.reason);
  }
}

TEST_F(RequestSyncUnitTest, TheWatchThreadsAnswerAndTheCookieDecide) {
  std::unique_ptr<RequestSync> sync = make();
  // Asked before any arming: an account that was never registered gets its own reason, ahead of
  // the one for a watcher that is not armed.
  EXPECT_EQ(sync->synchronise(tree.path("Accounts/carol.macnt/account.web"), seconds(1)).reason,
            "the watcher does not serve it");
  sync->armed({}, "");
  walk(*sync, alice());
  // The same root written otherwise is the same account.
  EXPECT_TRUE(ask(*sync, tree.path("Accounts/alice.macnt/./account.web")).fresh);
  // The account is armed and walked, so what the watch thread still holds is the sole cause of
  // this refusal.
  EXPECT_EQ(ask(*sync, alice(), "a change is still to be written").reason, "a change is still to be written");
  // Nobody answers: the request stops waiting at its bound and walks; its
  // cookie is gone.
  EXPECT_EQ(sync->synchronise(alice(), milliseconds(20)).reason, "the watcher did not answer within the bound");
  // The folder must be empty after answered and timed-out requests alike; a leftover cookie would
  // also be found by later listings.
  std::vector<std::string> left;
  list_directory(cookies(), left);
  EXPECT_TRUE(left.empty());
}

// The watch thread's side, against a notifier that the test scripts: a
// cookie is answered once the changes delivered with it are applied, and a
// rescan delivered with it makes the request walk, also once the watcher's
// own walk of the place is done.
class FakeNotifier : public Notifier {
 public:
  // The callback is the test's way into the loop: each rearm call runs the next step of the
  // script, and an empty result ends it.
  explicit FakeNotifier(std::function<std::optional<std::size_t>()> on_rearm) : on_rearm_(std::move(on_rearm)) {}
  bool watch(const std::string&, bool, std::string&) override { return true; }
  bool watch_cookies(const std::string&, std::string&) override { return true; }
  std::optional<std::size_t> rearm() override { return on_rearm_(); }
  void stop() override {}

 private:
  std::function<std::optional<std::size_t>()> on_rearm_;
};

class WatchThreadCookieTest : public AccountFixture {
 protected:
  // The lookup order and the RequestSync are both built from the registration, so it is filled in
  // first.
  WatchThreadCookieTest() {
    tree.make_dir("Helpers/norrith-helper");
    input.registration = {{storage(), "alice"}};
    input.lookup = lookup_order(input.registration);
    input.config = config;
    input.pending = std::make_shared<PendingMap>();
    input.last_event = std::make_shared<LastEventTime>();
    input.rearm_period = milliseconds(200);
    input.sync = std::make_shared<RequestSync>(input.registration, cookie_folder(), LinkRule::kStorage);
  }

  std::string cookie_folder() const { return tree.path("Helpers/norrith-helper/sync-cookies"); }

  // Asks on another thread, as the request thread does; the cookie it made.
  std::string ask() {
    // synchronise blocks until its cookie is answered, and the script runs inside the loop that
    // has to answer. Called directly here, it would hold up its own answer until the bound ran
    // out.
    asked = std::async(std::launch::async, [this] { return input.sync->synchronise(storage(), seconds(30)); });
    for (auto deadline = std::chrono::steady_clock::now() + seconds(10); std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(milliseconds(1))) {
      std::vector<std::string> names;
      list_directory(cookie_folder(), names);
      // One name at most is expected, because the script collects each verdict before asking again
      // and a finished request removes its cookie.
      if (!names.empty()) return names.front();
    }
    ADD_FAILURE() << "no cookie was made: " << asked.get().reason;
    return "";
  }

  WatchThreadInput input;
  BatchHandler handler;
  std::future<SyncVerdict> asked;
};

// The script takes four turns: a change with a cookie, a rescan with a cookie, the verdict on that
// rescan, and a last request once the watcher's own walk has run.
TEST_F(WatchThreadCookieTest, AnswersACookieAfterWhatCameWithItAndWalksAfterARescan) {
  write("Docs/old.txt", "old");
  refresh();
  int turn = 0;
  auto on_rearm = [&]() -> std::optional<std::size_t> {
    switch (turn++) {
      case 0: {  // armed: the account's walk, then a change and a request at once
        input.sync->walk_ended(storage(), input.sync->walk_starting(storage()), {true, false, false});
        // Written before the request is made, so a fresh verdict promises that the index holds
        // this file.
        write("Docs/new.txt", "new");
        const std::string cookie = ask();
        handler(NotifierBatch{{{{storage("Docs/new.txt")}, false}}, {}, {cookie}});
        return 1;
      }
      case 1: {
        // Collected a turn after the cookie was delivered, since waiting in the same turn would
        // block the loop. No refresh follows the write, so new.txt can have reached the index just
        // through the batch.
        const SyncVerdict verdict = asked.get();
        EXPECT_TRUE(verdict.fresh) << verdict.reason;
        const std::vector<std::string> stored = paths();
        EXPECT_TRUE(std::ranges::count(stored, "Docs/new.txt")) << ::testing::PrintToString(stored);
        const std::string cookie = ask();
        // The true flag makes this a rescan of Docs instead of a single change, and the cookie
        // travels in the same batch.
        handler(NotifierBatch{{{{storage("Docs")}, true}}, {}, {cookie}});
        return 1;
      }
      case 2: {
        EXPECT_EQ(asked.get().reason, "the watcher's own walk of it is queued");
        return 1;  // the walk runs before the next window
      }
      default:
        // The walk has run; the account still waits for a request's walk.
        EXPECT_EQ(input.sync->synchronise(storage(), seconds(1)).reason,
                  "changes may have gone unseen since its last walk");
        return std::nullopt;
    }
  };
  NotifierFactory create = [&](std::chrono::milliseconds, BatchHandler given, std::string&) {
    // Keeps the loop's handler in the fixture, where the script can deliver batches through it.
    // The notifier copies on_rearm, but its captures are references, so turn still counts in this
    // test.
    handler = std::move(given);
    return std::unique_ptr<Notifier>(std::make_unique<FakeNotifier>(on_rearm));
  };
  EXPECT_EQ(run_one_arming(input, create), ArmingEnd::Rearm);
  // Turns 0 to 3 ran; a lower count would mean that some of the script's checks were never
  // reached.
  EXPECT_EQ(turn, 4);
}

}  // namespace
}  // namespace norrith::testing
