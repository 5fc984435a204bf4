// The watch loop against a scripted notifier: which folders get which
// watch, how batches, errors and a broken channel are handled.
#include "watcher/watch_loop.h"

#include "support/account_fixture.h"
#include "watcher/watch_scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <unistd.h>
#include <utility>

namespace norrith::testing {
namespace {

using Watches = std::set<std::pair<std::string, bool>>;  // path, recursive

// What a scripted notifier was asked to do; outlives the notifier.
struct NotifierRecord {
  std::set<std::string> failing;  // directories whose watch is refused
  Watches watches;
  bool stopped = false;
  std::vector<std::optional<std::size_t>> rearm_answers;  // one per re-arm; none left: cannot re-arm
  std::function<void()> on_rearm;                        // runs before each answer
  int rearms = 0;
};

class FakeNotifier : public Notifier {
 public:
  explicit FakeNotifier(NotifierRecord& record) : record_(record) {}
  bool watch(const std::string& directory, bool recursive, std::string& error) override {
    if (record_.failing.count(directory)) {
      error = "refused";
      return false;
    }
    record_.watches.emplace(directory, recursive);
    return true;
  }
  void stop() override { record_.stopped = true; }
  std::optional<std::size_t> rearm() override {
    EXPECT_FALSE(record_.stopped);
    if (record_.on_rearm) record_.on_rearm();
    const std::size_t turn = static_cast<std::size_t>(record_.rearms++);
    return turn < record_.rearm_answers.size() ? record_.rearm_answers[turn] : std::nullopt;
  }

 private:
  NotifierRecord& record_;
};

class WatchLoopTest : public AccountFixture {
 protected:
  WatchLoopTest() {
    input.registration = {{storage(), "alice"}, {tree.path("Accounts/bob.macnt/account.web"), "bob"}};
    input.lookup = lookup_order(input.registration);
    input.config = config;
    input.pending = std::make_shared<PendingMap>();
    input.last_event = std::make_shared<LastEventTime>();
    tree.make_dir("Accounts/bob.macnt/account.web");
  }

  // A factory that hands out a fake notifier after queueing `batches` through the
  // handler, and keeps the handler unless told to drop it.
  NotifierFactory scripted(std::vector<NotifierBatch> batches, bool keep_handler = true) {
    return [this, batches = std::move(batches), keep_handler](std::chrono::milliseconds debounce, BatchHandler handler,
                                                              std::string&) -> std::unique_ptr<Notifier> {
      EXPECT_EQ(debounce.count(), 50);
      for (const NotifierBatch& batch : batches) handler(batch);
      if (keep_handler) kept_handler = std::move(handler);
      return std::make_unique<FakeNotifier>(record);
    };
  }

  static NotifierBatch events(std::vector<ChangeEvent> list) { return NotifierBatch{std::move(list), {}, {}}; }

  WatchThreadInput input;
  NotifierRecord record;
  BatchHandler kept_handler;
};

TEST_F(WatchLoopTest, WatchesRootsAndPrivateFlatAndEverythingElseWhole) {
  for (const char* folder : {"Docs/Sub", "Photos", "private/index", "private/IM", "private/logs", "private/notes/x",
                             "private/IMAGES", "private/indexes"}) {
    make_dir(folder);
  }
  write("top.txt");
  FakeNotifier fake(record);
  std::size_t count = register_watches(fake, {{storage(), "alice"}}, unwatched_folders(config));
  EXPECT_EQ(record.watches, (Watches{{storage(), false},
                                   {storage("Docs"), true},
                                   {storage("Photos"), true},
                                   {storage("private"), false},
                                   {storage("private/notes"), true},
                                   {storage("private/IMAGES"), true},
                                   {storage("private/indexes"), true}}));
  EXPECT_EQ(count, 7u);
}

// Folders are reached through links inside the storage only, and a link back
// up the tree is cut. A folder the storage's own walk watches is never
// watched by a link's path (the kernel would name its changes by that path,
// also once the link is gone), whichever the listing meets first.
TEST_F(WatchLoopTest, WatchesFoldersThroughLinksInsideTheStorageOnly) {
  for (const char* folder : {"Docs/Sub", "private/notes", "private/IM/inbox"}) make_dir(folder);
  tree.make_dir("outside/deep");
  ASSERT_EQ(::symlink(tree.path("outside").c_str(), storage("private/out").c_str()), 0);
  ASSERT_EQ(::symlink("../Docs", storage("private/docs").c_str()), 0);
  ASSERT_EQ(::symlink("Docs/Sub", storage("A").c_str()), 0);
  ASSERT_EQ(::symlink("Docs/Sub", storage("Z").c_str()), 0);
  ASSERT_EQ(::symlink("IM/inbox", storage("private/inbox").c_str()), 0);
  ASSERT_EQ(::symlink("..", storage("private/up").c_str()), 0);
  FakeNotifier fake(record);
  std::size_t count = register_watches(fake, {{storage(), "alice"}}, unwatched_folders(config));
  EXPECT_EQ(record.watches, (Watches{{storage(), false},
                                     {storage("Docs"), true},
                                     {storage("private"), false},
                                     {storage("private/notes"), true},
                                     {storage("private/inbox"), true}}));
  EXPECT_EQ(count, 5u);
}

TEST_F(WatchLoopTest, KeepsAnIndexDirectoryInsideTheStorageUnwatched) {
  config.set("indexdir", "account.web/Docs/idx");
  for (const char* folder : {"Docs/idx", "Docs/Sub", "Other"}) make_dir(folder);
  record.failing = {storage("Other")};
  FakeNotifier fake(record);
  std::size_t count = register_watches(fake, {{storage(), "alice"}}, unwatched_folders(config));
  EXPECT_EQ(record.watches, (Watches{{storage(), false}, {storage("Docs"), false}, {storage("Docs/Sub"), true}}));
  EXPECT_EQ(count, 3u);  // the refused watch is not counted
}

TEST_F(WatchLoopTest, AppliesEventsMarksRescansAndRearmsAfterErrors) {
  write("Docs/a.txt", "alpha");
  write("Docs/b.txt", "beta");
  std::string bob_file = tree.path("Accounts/bob.macnt/account.web/x.txt");
  std::vector<NotifierBatch> batches;
  batches.push_back(events({{{storage("Docs/a.txt"), storage("Docs/b.txt")}, false}}));
  batches.push_back(events({{{bob_file}, true}}));
  batches.push_back(NotifierBatch{{}, {"queue overflow", "watch lost"}, {}});
  batches.push_back(events({{{storage("Docs/late.txt")}, false}}));  // dropped with the channel

  LogCapture log;
  EXPECT_EQ(run_one_arming(input, scripted(std::move(batches))), ArmingEnd::Rearm);

  EXPECT_TRUE(record.stopped);
  std::string text = log.text();
  std::size_t armed = text.find("INFO [Watcher] armed 3 watches (private/index,IM,logs excluded; debounce 50 ms); "
                                "re-arm every 240s\n");
  std::size_t first = text.find("ERROR [Watcher] notify error: queue overflow\n");
  std::size_t second = text.find("ERROR [Watcher] notify error: watch lost\n");
  std::size_t rearm = text.find("INFO [Watcher] re-arming (re-registering kernel handles)\n");
  ASSERT_NE(armed, std::string::npos) << text;
  EXPECT_LT(armed, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, rearm);
  EXPECT_NE(rearm, std::string::npos) << text;

  PendingMap& pending = *input.pending;
  // The two files and their folder, which the index did not hold yet.
  EXPECT_EQ(pending.accounts["alice"].upserts.size(), 3u);
  EXPECT_TRUE(pending.accounts["alice"].rescan);  // every account after the errors
  EXPECT_TRUE(pending.accounts["bob"].rescan);
  // A rescan event is not applied as a change: its walk waits for the next
  // turn of the loop, which the errors ended first.
  EXPECT_TRUE(pending.accounts["bob"].upserts.empty());
  EXPECT_EQ(paths(), (std::vector<std::string>{"Docs/a.txt", "Docs/b.txt", "Docs"}));
}

// Changes in a folder went unseen (a notifier's rescan event names it): the
// watcher walks that folder itself, writes the differences and publishes
// them; the hub still hears that events were lost. Nothing outside the
// folder is walked.
TEST_F(WatchLoopTest, WalksTheFolderARescanEventNamesAndPublishesTheDifferences) {
  write("Docs/kept.txt", "kept");
  write("Docs/gone.txt", "gone");
  refresh();
  remove("Docs/gone.txt");
  write("Docs/unseen.txt", "unseen");
  write("Other/elsewhere.txt", "not named");
  input.rearm_period = std::chrono::milliseconds(300);

  std::vector<NotifierBatch> batches;
  batches.push_back(events({{{storage("Docs")}, true}}));
  EXPECT_EQ(run_one_arming(input, scripted(std::move(batches))), ArmingEnd::Rearm);

  const std::vector<std::string> stored = paths();
  const std::set<std::string> indexed(stored.begin(), stored.end());
  EXPECT_TRUE(indexed.count("Docs/unseen.txt"));
  EXPECT_TRUE(indexed.count("Docs/kept.txt"));
  EXPECT_FALSE(indexed.count("Docs/gone.txt"));
  EXPECT_FALSE(indexed.count("Other/elsewhere.txt"));
  PendingChanges& alice = input.pending->accounts["alice"];
  EXPECT_TRUE(alice.upserts.count("Docs/unseen.txt"));
  EXPECT_FALSE(alice.upserts.count("Docs/kept.txt"));  // as stored: not published again
  EXPECT_EQ(alice.deletes, (std::unordered_set<std::string>{"Docs/gone.txt"}));
  EXPECT_TRUE(alice.rescan);
  EXPECT_TRUE(input.repairs->empty());
}

// A change handed over while the notifier re-arms in place must still be
// applied: the channel and the changes in it stay.
TEST_F(WatchLoopTest, RearmsInPlaceOnTheSameChannelUntilTheNotifierCannot) {
  write("Docs/during.txt", "delta");
  input.rearm_period = std::chrono::milliseconds(100);
  record.rearm_answers = {7, std::nullopt};
  record.on_rearm = [&] {
    if (record.rearms == 0) kept_handler(events({{{storage("Docs/during.txt")}, false}}));
  };

  LogCapture log;
  EXPECT_EQ(run_one_arming(input, scripted({})), ArmingEnd::Rearm);

  EXPECT_EQ(record.rearms, 2);
  EXPECT_TRUE(record.stopped);
  std::string text = log.text();
  const std::string rearming = "INFO [Watcher] re-arming (re-registering kernel handles)\n";
  std::size_t first = text.find("INFO [Watcher] armed 3 watches");
  std::size_t second = text.find(rearming, first);
  std::size_t again = text.find("INFO [Watcher] armed 7 watches", second);
  std::size_t third = text.find(rearming, again);
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(again, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_EQ(text.find(rearming, third + 1), std::string::npos) << text;
  EXPECT_EQ(paths(), (std::vector<std::string>{"Docs/during.txt", "Docs"}));  // and its folder
}

// The links are listed at each arming, before any change: one made or
// removed while nothing watched (between two armings) is known to the next.
TEST_F(WatchLoopTest, ListsTheLinksAgainAtEachArming) {
  make_dir("Docs/Sub");
  ASSERT_EQ(::symlink("Docs/Sub", storage("Old").c_str()), 0);
  input.rearm_period = std::chrono::milliseconds(10);
  const auto& links = input.repairs->unread().links_by_root;
  EXPECT_EQ(run_one_arming(input, scripted({})), ArmingEnd::Rearm);  // cannot re-arm in place
  EXPECT_EQ(links.at(storage()), (std::map<std::string, std::string>{{"Old", "Docs/Sub"}}));
  std::filesystem::remove(storage("Old"));
  ASSERT_EQ(::symlink("Docs/Sub", storage("New").c_str()), 0);
  record.stopped = false;
  EXPECT_EQ(run_one_arming(input, scripted({})), ArmingEnd::Rearm);
  EXPECT_EQ(links.at(storage()), (std::map<std::string, std::string>{{"New", "Docs/Sub"}}));
}

TEST_F(WatchLoopTest, MarksOnlyTheOwnersOfARescanEvent) {
  mark_rescan(*input.pending, input.lookup, {storage("Docs/x"), "/elsewhere/y"});
  EXPECT_TRUE(input.pending->accounts["alice"].rescan);
  EXPECT_EQ(input.pending->accounts.count("bob"), 0u);

  mark_rescan(*input.pending, input.lookup, {});  // lost events of unknown place
  EXPECT_TRUE(input.pending->accounts["bob"].rescan);
}

TEST_F(WatchLoopTest, RebuildsWhenTheChannelBreaks) {
  LogCapture log;
  EXPECT_EQ(run_one_arming(input, scripted({}, false)), ArmingEnd::Rearm);
  std::string text = log.text();
  std::size_t broken = text.find("ERROR [Watcher] debouncer channel disconnected — rebuilding\n");
  ASSERT_NE(broken, std::string::npos) << text;
  EXPECT_LT(broken, text.find("INFO [Watcher] re-arming (re-registering kernel handles)\n"));
}

TEST_F(WatchLoopTest, RetriesLaterWhenNothingCanBeWatched) {
  record.failing = {storage(), tree.path("Accounts/bob.macnt/account.web")};
  LogCapture log;
  EXPECT_EQ(run_one_arming(input, scripted({})), ArmingEnd::RetryLater);
  EXPECT_TRUE(record.stopped);
  EXPECT_TRUE(log.contains("ERROR [Watcher] no account roots watched — retry 30s\n")) << log.text();
  EXPECT_FALSE(log.contains("armed"));
}

TEST_F(WatchLoopTest, RetriesLaterWhenTheNotifierCannotBeCreated) {
  LogCapture log;
  NotifierFactory refusing = [](std::chrono::milliseconds, BatchHandler, std::string& error) {
    error = "too many instances";
    return std::unique_ptr<Notifier>();
  };
  EXPECT_EQ(run_one_arming(input, refusing), ArmingEnd::RetryLater);
  EXPECT_TRUE(log.contains("ERROR [Watcher] create debouncer failed: too many instances — retry 30s\n"))
      << log.text();
}

}  // namespace
}  // namespace norrith::testing
