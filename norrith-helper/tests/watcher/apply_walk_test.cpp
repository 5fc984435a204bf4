// Change application keeps an index equal to what a walk of the tree gives,
// also where the kernel reports less than a walk sees: the folder holding a
// change (its times), a folder that leaves or arrives with contents, links
// to folders and what changes behind them.
#include "watcher/apply.h"

#include "support/account_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace norrith::testing {
namespace {

using Paths = std::vector<std::string>;
using PathSet = std::set<std::string>;

constexpr long kOld = 1700000000;

class ApplyWalkTest : public AccountFixture {
 protected:
  ApplyWalkTest() {
    config.set("indexdir", "idx");  // beside the storage: the tree holds only what a case made
    lookup = {{storage(), account}, {bob_storage(), "bob"}};
  }

  std::string bob_storage() const { return tree.path("Accounts/bob.macnt/account.web"); }

  // The tree of every case, indexed by a walk, every time an old one.
  void set_up() {
    tree.remove("Accounts/alice.macnt");
    make_dir("");
    tree.remove("Accounts/bob.macnt");
    tree.make_dir("Accounts/bob.macnt/account.web");
    tree.make_dir("outside");
    write("Docs/a.txt", "alpha");
    write("Docs/Sub/c.txt", "gamma");
    write("Docs/Sub/Deep/d.txt", "delta");
    write("Other/o.txt", "omicron");
    for (const auto& entry : fs::recursive_directory_iterator(storage())) {
      if (!entry.is_symlink()) set_mtime(fs::relative(entry.path(), storage()).string(), kOld);
    }
    set_mtime("", kOld);
    refresh();
    pending.accounts.clear();
  }

  void apply(const Paths& relatives) {
    Paths absolute;
    for (const std::string& relative : relatives) {
      absolute.push_back(relative.starts_with("/") ? relative : storage(relative));
    }
    EXPECT_EQ(apply_changes(config, absolute, lookup, pending, connections, &marks), Paths{});
  }

  // Every stored field of every row, by path.
  std::vector<std::string> stored() const {
    std::vector<std::string> result;
    for (const StoredRow& row : rows()) {
      result.push_back(row.path + "|" + row.name + "|" + row.extension + "|" + std::to_string(row.is_directory) +
                       "|" + std::to_string(row.size) + "|" + row.date_modified + "|" + row.content_keywords + "|" +
                       row.acl + "|" + row.access_key + "|" + row.locks + "|" + row.parent_path);
    }
    std::ranges::sort(result);
    return result;
  }

  // What a walk of the tree as it is now stores.
  std::vector<std::string> walked() {
    const std::vector<std::string> applied = stored();
    connections.close_all();
    refresh();
    std::vector<std::string> fresh = stored();
    return fresh;
  }

  PendingChanges& changes() { return pending.accounts[account]; }
  PathSet upserts() {
    PathSet result;
    for (const auto& [path, object] : changes().upserts) result.insert(path);
    return result;
  }
  PathSet deletes() { return {changes().deletes.begin(), changes().deletes.end()}; }

  std::vector<WatchRoot> lookup;
  PendingMap pending;
  KeptConnections connections;
  UnreadFolders marks;  // the watch thread's, kept from window to window
};

struct WalkCase {
  const char* name;
  std::function<void()> change;
  Paths reported;      // the changed paths, as a notifier reports them
  PathSet upserted;    // published as written
  PathSet deleted;     // published as removed
};

// The kernel reports the changed path only; the folder holding it changed
// its times too, and a walk stores them. The folder is written, and
// published like any change, only when its times differ from the stored ones.
TEST_F(ApplyWalkTest, TheFolderOfEveryChangeGetsTheTimesAWalkGives) {
  const WalkCase cases[] = {
      {"file created", [this] { write("Docs/new.txt", "new"); }, {"Docs/new.txt"},
       {"Docs", "Docs/new.txt"}, {}},
      {"file deleted", [this] { remove("Docs/a.txt"); }, {"Docs/a.txt"}, {"Docs"}, {"Docs/a.txt"}},
      {"file renamed", [this] { fs::rename(storage("Docs/a.txt"), storage("Docs/b.txt")); },
       {"Docs/a.txt", "Docs/b.txt"}, {"Docs", "Docs/b.txt"}, {"Docs/a.txt"}},
      {"folder made", [this] { make_dir("Docs/New"); }, {"Docs/New"}, {"Docs", "Docs/New"}, {}},
      {"sidecar written", [this] { write("Docs/a.txt.meta", "<meta/>"); }, {"Docs/a.txt.meta"},
       {"Docs", "Docs/a.txt"}, {}},
      {"file moved in from outside", [this] {
         tree.write("outside/in.txt", "in");
         fs::rename(tree.path("outside/in.txt"), storage("Docs/Sub/in.txt"));
       },
       {"Docs/Sub/in.txt"}, {"Docs/Sub", "Docs/Sub/in.txt"}, {}},
      {"file moved out to another account", [this] {
         fs::rename(storage("Docs/Sub/c.txt"), bob_storage() + "/c.txt");
       },
       {"Docs/Sub/c.txt", bob_storage() + "/c.txt"}, {"Docs/Sub"}, {"Docs/Sub/c.txt"}},
      {"file content changed: the folder keeps its times", [this] {
         write("Docs/a.txt", "changed");
         set_mtime("Docs", kOld);
       },
       {"Docs/a.txt"}, {"Docs/a.txt"}, {}},
  };
  for (const WalkCase& c : cases) {
    set_up();
    c.change();
    apply(c.reported);
    const std::vector<std::string> applied = stored();
    EXPECT_EQ(applied, walked()) << c.name;
    EXPECT_EQ(upserts(), c.upserted) << c.name;
    EXPECT_EQ(deletes(), c.deleted) << c.name;
    EXPECT_FALSE(changes().rescan) << c.name;
  }
}

// A folder that leaves takes every entry below it, each published as
// removed; a folder that arrives is walked whole, each entry published.
TEST_F(ApplyWalkTest, AFolderThatLeavesOrArrivesTakesOrBringsItsWholeContents) {
  const PathSet below = {"Docs/Sub/c.txt", "Docs/Sub/Deep", "Docs/Sub/Deep/d.txt"};
  auto with = [](PathSet set, std::initializer_list<const char*> more) {
    set.insert(more.begin(), more.end());
    return set;
  };
  auto moved = [](const std::string& to) {
    return PathSet{to, to + "/c.txt", to + "/Deep", to + "/Deep/d.txt"};
  };
  const WalkCase cases[] = {
      {"renamed within its folder", [this] { fs::rename(storage("Docs/Sub"), storage("Docs/Sub2")); },
       {"Docs/Sub", "Docs/Sub2"}, with(moved("Docs/Sub2"), {"Docs"}), with(below, {"Docs/Sub"})},
      {"moved to the top", [this] { fs::rename(storage("Docs/Sub"), storage("Sub")); },
       {"Docs/Sub", "Sub"}, with(moved("Sub"), {"Docs"}), with(below, {"Docs/Sub"})},
      {"moved into another folder", [this] { fs::rename(storage("Docs/Sub"), storage("Other/Sub")); },
       {"Docs/Sub", "Other/Sub"}, with(moved("Other/Sub"), {"Docs", "Other"}), with(below, {"Docs/Sub"})},
      {"moved out of the storage", [this] { fs::rename(storage("Docs/Sub"), tree.path("outside/Sub")); },
       {"Docs/Sub"}, {"Docs"}, with(below, {"Docs/Sub"})},
      {"moved to another account", [this] { fs::rename(storage("Docs/Sub"), bob_storage() + "/Sub"); },
       {"Docs/Sub", bob_storage() + "/Sub"}, {"Docs"}, with(below, {"Docs/Sub"})},
      {"removed whole, reported before its contents", [this] { remove("Docs/Sub"); },
       {"Docs/Sub", "Docs/Sub/c.txt"}, {"Docs"}, with(below, {"Docs/Sub"})},
      {"replaced by a file", [this] { remove("Docs/Sub"); write("Docs/Sub", "a file now"); },
       {"Docs/Sub"}, {"Docs", "Docs/Sub"}, below},
      {"moved in from outside, reported alone", [this] {
         tree.write("outside/In/x.txt", "x");
         tree.write("outside/In/Deeper/y.txt", "y");
         fs::rename(tree.path("outside/In"), storage("Other/In"));
       },
       {"Other/In"}, {"Other", "Other/In", "Other/In/x.txt", "Other/In/Deeper", "Other/In/Deeper/y.txt"}, {}},
      {"made with contents at the top, reported alone", [this] { write("New/Deep/n.txt", "n"); },
       {"New"}, {"New", "New/Deep", "New/Deep/n.txt"}, {}},
      {"moved away and another folder put in its place within one window", [this] {
         fs::rename(storage("Docs/Sub"), tree.path("outside/Left1"));
         write("Docs/Sub/x.txt", "x");
       },
       {"Docs/Sub"}, {"Docs", "Docs/Sub", "Docs/Sub/x.txt"}, below},
      {"moved away and a folder of another account put in its place", [this] {
         fs::rename(storage("Docs/Sub"), tree.path("outside/Left2"));
         tree.write("Accounts/bob.macnt/account.web/Sub/Deep/d.txt", "delta");
         fs::rename(bob_storage() + "/Sub", storage("Docs/Sub"));
       },
       {"Docs/Sub", bob_storage() + "/Sub"}, {"Docs", "Docs/Sub", "Docs/Sub/Deep", "Docs/Sub/Deep/d.txt"},
       {"Docs/Sub/c.txt"}},
  };
  for (const WalkCase& c : cases) {
    set_up();
    c.change();
    apply(c.reported);
    const std::vector<std::string> applied = stored();
    EXPECT_EQ(applied, walked()) << c.name;
    EXPECT_EQ(upserts(), c.upserted) << c.name;
    EXPECT_EQ(deletes(), c.deleted) << c.name;
    EXPECT_FALSE(changes().rescan) << c.name;
  }
}

// A link to a folder inside the storage (followed under the default rule) is
// an entry with the whole folder below it, as the walk stores it.
TEST_F(ApplyWalkTest, ALinkToAFolderBringsTheEntriesBelowItLikeAWalk) {
  set_up();
  ASSERT_EQ(::symlink("Docs/Sub", storage("Link").c_str()), 0);
  apply({"Link"});
  const std::vector<std::string> applied = stored();
  EXPECT_EQ(applied, walked());
  EXPECT_EQ(upserts(), (PathSet{"Link", "Link/c.txt", "Link/Deep", "Link/Deep/d.txt"}));
  EXPECT_TRUE(deletes().empty());

  // The kernel names the target's paths only: the link's entries follow them.
  pending.accounts.clear();
  write("Docs/Sub/Deep/new.txt", "new");
  remove("Docs/Sub/c.txt");
  apply({"Docs/Sub/Deep/new.txt", "Docs/Sub/c.txt"});
  const std::vector<std::string> after = stored();
  EXPECT_EQ(after, walked());
  EXPECT_TRUE(upserts().count("Link/Deep/new.txt"));
  EXPECT_TRUE(upserts().count("Docs/Sub/Deep/new.txt"));
  EXPECT_EQ(deletes(), (PathSet{"Docs/Sub/c.txt", "Link/c.txt"}));
}

// A folder that arrives holding a link is walked; the link is followed by
// later changes behind its target as one made in place is, and a folder
// that leaves takes its links along.
TEST_F(ApplyWalkTest, LinksThatArriveWithAFolderFollowTheirTargetsChanges) {
  set_up();
  tree.make_dir("outside/In");
  ASSERT_EQ(::symlink("../../Docs/Sub", tree.path("outside/In/Link").c_str()), 0);
  fs::rename(tree.path("outside/In"), storage("Other/In"));
  apply({"Other/In"});
  EXPECT_TRUE(upserts().count("Other/In/Link/Deep/d.txt"));

  pending.accounts.clear();
  write("Docs/Sub/Deep/new.txt", "new");
  apply({"Docs/Sub/Deep/new.txt"});
  const std::vector<std::string> after = stored();
  EXPECT_EQ(after, walked());
  EXPECT_TRUE(upserts().count("Other/In/Link/Deep/new.txt"));

  pending.accounts.clear();
  fs::rename(storage("Other/In"), tree.path("outside/Away"));
  apply({"Other/In"});
  write("Docs/Sub/Deep/newer.txt", "newer");
  apply({"Docs/Sub/Deep/newer.txt"});
  EXPECT_EQ(stored(), walked());
  EXPECT_FALSE(upserts().count("Other/In/Link/Deep/newer.txt"));
  EXPECT_FALSE(deletes().count("Other/In/Link/Deep/newer.txt"));  // nothing is announced there
}

// A link made in a folder that another link leads to is seen through that
// link too, and leads where the kernel resolves it from its real folder;
// changes behind its target reach every path the walk stores for them,
// through chains of links as well.
TEST_F(ApplyWalkTest, ChangesBehindALinkInALinkedFolderReachEveryPathToThem) {
  set_up();
  make_dir("Links");
  ASSERT_EQ(::symlink("../Docs", storage("Links/Top").c_str()), 0);
  apply({"Links/Top"});
  ASSERT_EQ(::symlink("../Other", storage("Docs/ToOther").c_str()), 0);
  apply({"Docs/ToOther"});
  EXPECT_EQ(stored(), walked());

  pending.accounts.clear();
  write("Other/new.txt", "new");
  remove("Other/o.txt");
  apply({"Other/new.txt", "Other/o.txt"});
  EXPECT_EQ(stored(), walked());
  EXPECT_TRUE(upserts().count("Links/Top/ToOther/new.txt"));
  EXPECT_TRUE(deletes().count("Links/Top/ToOther/o.txt"));

  // Three links deep: made last, at the far end of the chain.
  ASSERT_EQ(::symlink("../Docs/Sub/Deep", storage("Other/ToDeep").c_str()), 0);
  apply({"Other/ToDeep"});
  pending.accounts.clear();
  write("Docs/Sub/Deep/later.txt", "later");
  apply({"Docs/Sub/Deep/later.txt"});
  EXPECT_EQ(stored(), walked());
  EXPECT_TRUE(upserts().count("Links/Top/ToOther/ToDeep/later.txt"));
}

// A link to a file carries its target's size and times: a change of the
// target (the kernel names only the target) rewrites the link's row, and a
// folder above the target that moves away leaves the link leading nowhere,
// which a walk does not store.
TEST_F(ApplyWalkTest, ALinkToAFileFollowsItsTargetAndGoesWithIt) {
  set_up();
  ASSERT_EQ(::symlink("Docs/Sub/c.txt", storage("Memo.lnk").c_str()), 0);
  apply({"Memo.lnk"});
  EXPECT_EQ(stored(), walked());

  pending.accounts.clear();
  write("Docs/Sub/c.txt", "gamma, and a longer text now");
  apply({"Docs/Sub/c.txt"});
  EXPECT_EQ(stored(), walked());
  EXPECT_TRUE(upserts().count("Memo.lnk"));

  pending.accounts.clear();
  fs::rename(storage("Docs/Sub"), storage("Docs/Moved"));
  apply({"Docs/Sub", "Docs/Moved"});
  EXPECT_EQ(stored(), walked());
  EXPECT_TRUE(deletes().count("Memo.lnk"));

  // A folder named like a sidecar is no entry, but a link may lead into it;
  // its move is reported as a change of its owner's name.
  pending.accounts.clear();
  fs::rename(storage("Docs/Moved"), storage("Docs/Held.meta"));
  ASSERT_EQ(::symlink("Docs/Held.meta/c.txt", storage("Held.lnk").c_str()), 0);
  apply({"Docs/Moved", "Docs/Held.meta", "Held.lnk"});
  EXPECT_EQ(stored(), walked());
  pending.accounts.clear();
  fs::rename(storage("Docs/Held.meta"), storage("Docs/Away"));
  apply({"Docs/Held.meta", "Docs/Away"});
  EXPECT_EQ(stored(), walked());
  EXPECT_TRUE(deletes().count("Held.lnk"));
}

// A link that leads nowhere is no entry; once its target appears (the
// kernel names the target only, or a folder above it) the link is what a
// walk gives: a file's row, or a folder with everything below it.
TEST_F(ApplyWalkTest, ALinkThatLedNowhereFollowsItsTargetWhenItAppears) {
  struct Case {
    const char* name;
    const char* link_text;
    std::function<void()> make_target;
    Paths reported;
  };
  const Case cases[] = {
      {"a file", "../Docs/Sub/later.txt", [&] { write("Docs/Sub/later.txt", "later"); }, {"Docs/Sub/later.txt"}},
      {"a folder made with its contents", "../Docs/New/Deep",
       [&] { write("Docs/New/Deep/n.txt", "n"); }, {"Docs/New"}},
      {"a folder moved in", "../Docs/Away", [&] { fs::rename(storage("Other"), storage("Docs/Away")); },
       {"Other", "Docs/Away"}},
  };
  for (const Case& c : cases) {
    set_up();
    marks = UnreadFolders{};
    make_dir("Links");
    ASSERT_EQ(::symlink(c.link_text, storage("Links/To").c_str()), 0) << c.name;
    apply({"Links/To"});
    c.make_target();
    apply(c.reported);
    const std::vector<std::string> applied = stored();
    EXPECT_EQ(applied, walked()) << c.name;
  }
}

// The links whose targets no change of this account shows are kept apart,
// exactly as they come and go: those that lead nowhere (made, or arriving
// with a folder), and under `follow_links = all` those leading out of the
// storage; one that leads out under the default rule is no entry for good.
TEST_F(ApplyWalkTest, TheLinksThatLeadToNoEntryAreKeptAsTheyComeAndGo) {
  struct Step {
    const char* name;
    std::function<void()> change;
    Paths reported;
    PathSet unseen;
  };
  auto unseen = [&] {
    PathSet result;
    for (const auto& [link, stop] : marks.unseen_links_by_root[storage()]) result.insert(link);
    return result;
  };
  for (const std::string rule : {"storage", "all"}) {
    config.set("follow_links", rule);
    tree.remove("outside");
    set_up();
    marks = UnreadFolders{};
    make_dir("Links");
    const bool all = rule == "all";
    const Step steps[] = {
        {"a link to nothing", [&] { ASSERT_EQ(::symlink("../Docs/missing", storage("Links/Nowhere").c_str()), 0); },
         {"Links/Nowhere"}, {"Links/Nowhere"}},
        {"a link out of the storage", [&] { ASSERT_EQ(::symlink(tree.path("outside").c_str(), storage("Links/Out").c_str()), 0); },
         {"Links/Out"}, all ? PathSet{"Links/Nowhere", "Links/Out"} : PathSet{"Links/Nowhere"}},
        {"a folder arriving with a link to nothing",
         [&] {
           tree.make_dir("outside/In");
           ASSERT_EQ(::symlink("../../Docs/gone", tree.path("outside/In/Dangling").c_str()), 0);
           fs::rename(tree.path("outside/In"), storage("Other/In"));
         },
         {"Other/In"}, all ? PathSet{"Links/Nowhere", "Links/Out", "Other/In/Dangling"}
                           : PathSet{"Links/Nowhere", "Other/In/Dangling"}},
        {"the target made", [&] { write("Docs/missing", "here now"); }, {"Docs/missing"},
         all ? PathSet{"Links/Out", "Other/In/Dangling"} : PathSet{"Other/In/Dangling"}},
        {"the folder leaving", [&] { fs::rename(storage("Other/In"), tree.path("outside/Away")); }, {"Other/In"},
         all ? PathSet{"Links/Out"} : PathSet{}},
        {"the links removed", [&] { remove("Links"); }, {"Links"}, {}},
    };
    for (const Step& step : steps) {
      step.change();
      apply(step.reported);
      EXPECT_EQ(unseen(), step.unseen) << rule << ": " << step.name;
    }
    const std::vector<std::string> applied = stored();
    EXPECT_EQ(applied, walked()) << rule;
  }
}

// Links made before anyone watched are known from a look at the whole tree
// when watching starts: changes behind their targets reach them as they
// reach links the watcher met itself.
TEST_F(ApplyWalkTest, LinksMadeBeforeWatchingFollowTheirTargetsChanges) {
  struct Case {
    const char* name;
    const char* link;
    const char* link_text;
    std::function<void()> change;
    Paths reported;
  };
  const Case cases[] = {
      {"a link to a folder", "Other/ToSub", "../Docs/Sub", [&] { write("Docs/Sub/Deep/new.txt", "new"); },
       {"Docs/Sub/Deep/new.txt"}},
      {"a link to a file", "Memo.lnk", "Docs/Sub/c.txt", [&] { write("Docs/Sub/c.txt", "gamma, longer now"); },
       {"Docs/Sub/c.txt"}},
      {"a link that led nowhere", "Other/Later", "../Docs/Later", [&] { write("Docs/Later/l.txt", "later"); },
       {"Docs/Later"}},
      {"a link in a folder reached through a link", "Docs/Sub/Deep/ToOther", "../../../Other",
       [&] { write("Other/new.txt", "new"); }, {"Other/new.txt"}},
      // inotify names a folder by the path its arming met it by first.
      {"a change named through the link", "Other/ToSub", "../Docs/Sub", [&] { write("Docs/Sub/Deep/new.txt", "new"); },
       {"Other/ToSub/Deep/new.txt"}},
      {"a change named through a link to a linked folder", "Other/ToSub", "../Docs/Sub",
       [&] { write("Docs/Sub/Deep/new.txt", "new"); }, {"Links/ToDocs/Sub/Deep/new.txt"}},
  };
  for (const Case& c : cases) {
    set_up();
    marks = UnreadFolders{};
    ASSERT_EQ(::symlink(c.link_text, storage(c.link).c_str()), 0) << c.name;
    make_dir("Links");
    ASSERT_EQ(::symlink("../Docs", storage("Links/ToDocs").c_str()), 0);
    refresh();
    pending.accounts.clear();
    find_links(config, lookup[0], marks);
    c.change();
    apply(c.reported);
    const std::vector<std::string> applied = stored();
    EXPECT_EQ(applied, walked()) << c.name;
  }
}

// Links that lead back up the tree make endless paths; the walk stops at a
// folder it met above itself (an entry, nothing below it). A change behind
// such links reaches the paths the walk stores and none below a stop.
TEST_F(ApplyWalkTest, ChangesBehindACycleOfLinksStopWhereTheWalkStops) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // link, text
    std::function<void()> change;
    Paths reported;
  };
  const Case cases[] = {
      {"two links leading to each other's folders", {{"Docs/ToOther", "../Other"}, {"Other/ToDocs", "../Docs"}},
       [&] { write("Other/new.txt", "new"); }, {"Other/new.txt"}},
      {"a link deep below leading back up", {{"Other/ToDocs", "../Docs"}, {"Docs/Sub/Deep/ToOther", "../../../Other"}},
       [&] { write("Other/new.txt", "new"); }, {"Other/new.txt"}},
      {"a link to the storage itself", {{"Docs/Sub/Top", "../.."}},
       [&] { write("Other/new.txt", "new"); }, {"Other/new.txt"}},
  };
  for (const Case& c : cases) {
    set_up();
    marks = UnreadFolders{};
    for (const auto& [link, text] : c.links) ASSERT_EQ(::symlink(text, storage(link).c_str()), 0) << c.name;
    refresh();
    pending.accounts.clear();
    find_links(config, lookup[0], marks);
    c.change();
    apply(c.reported);
    const std::vector<std::string> applied = stored();
    EXPECT_EQ(applied, walked()) << c.name;
  }
}

// A window holds at most so many changes seen through links; what it leaves
// out is no reason to trust the index: the whole storage is marked, walked
// at its next change (the requests walk until then).
TEST_F(ApplyWalkTest, ChangesBehindLinksPastTheWindowsBoundMarkTheStorage) {
  set_up();
  ASSERT_EQ(::symlink("../Docs/Sub", storage("Other/ToSub").c_str()), 0);
  refresh();
  find_links(config, lookup[0], marks);
  Paths reported;  // their links' paths only count, not whether they are there
  for (int i = 0; i <= 10000; ++i) reported.push_back("Docs/Sub/gone-" + std::to_string(i) + ".txt");
  apply({"Docs/Sub/gone-0.txt"});
  EXPECT_TRUE(marks.by_root[storage()].empty());
  apply(reported);
  EXPECT_EQ(marks.by_root[storage()], std::set<std::string>{""});
  write("Docs/Sub/Deep/new.txt", "new");
  apply({"Docs/Sub/Deep/new.txt"});
  EXPECT_TRUE(marks.by_root[storage()].empty());
  const std::vector<std::string> applied = stored();
  EXPECT_EQ(applied, walked());
}

// Not root, the watcher cannot read a folder of mode 000; root reads
// everything, so these changes are applied in a child process as nobody,
// on the tree made by the test (given to nobody first).
class ApplyAsNobodyTest : public ApplyWalkTest {
 protected:
  static constexpr unsigned kNobody = 65534;

  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to apply changes as another user";
    config.set("keywords", "off");  // nothing for the child to extract
  }

  // Runs `changes` as nobody; true when it ran and returned true.
  bool as_nobody(const std::function<bool()>& changes) {
    connections.close_all();
    ::chmod(tree.root().c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(account_directory)) {
      if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
    }
    if (::chown(account_directory.c_str(), kNobody, kNobody) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      bool done = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && changes();
      connections.close_all();
      ::_exit(done ? 0 : 2);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  bool apply_quietly(const Paths& relatives) {
    Paths absolute;
    for (const std::string& relative : relatives) absolute.push_back(storage(relative));
    return apply_changes(config, absolute, lookup, pending, connections, &marks).empty();
  }
};

// The walk of such a folder new to the index keeps it marked, and a change
// in it, once it is readable again, walks it again, whatever bytes its name
// holds.
TEST_F(ApplyAsNobodyTest, AFolderAWalkCouldNotListIsWalkedAgainOnAChangeInIt) {
  for (const std::string name : {"Hidden", "bad\xff\xfe", "caf\xe9"}) {
    set_up();
    marks = UnreadFolders{};
    const std::string folder = "Docs/" + name;
    write(folder + "/hid.txt", "hidden");
    ASSERT_EQ(::chmod(storage(folder).c_str(), 0), 0);
    // The new folder is walked and cannot be listed; readable again, it is
    // not reported itself, but a file written in it is.
    ASSERT_TRUE(as_nobody([&] {
      bool done = apply_quietly({folder}) && ::chmod(storage(folder).c_str(), 0755) == 0;
      write(folder + "/later.txt", "later");
      return done && apply_quietly({folder + "/later.txt"});
    })) << name;
    const std::vector<std::string> applied = stored();
    EXPECT_EQ(applied, walked()) << name;
  }
}

// A change met while its folder was closed is applied again as it is once
// the folder opens: the folder's walk alone trusts the stored times, which a
// change within the same second leaves as they were.
TEST_F(ApplyAsNobodyTest, AChangeThatCouldNotBeReadIsAppliedOnceItsFolderIsReadable) {
  set_up();
  write("Docs/Sub/c.txt", "gamma, longer now");
  set_mtime("Docs/Sub/c.txt", kOld);  // the stored time: only the content tells
  ASSERT_EQ(::chmod(storage("Docs/Sub").c_str(), 0), 0);
  ASSERT_TRUE(as_nobody([&] {
    return apply_quietly({"Docs/Sub/c.txt"}) && ::chmod(storage("Docs/Sub").c_str(), 0755) == 0 &&
           apply_quietly({"Docs/Sub"});
  }));
  bool found = false;
  for (const StoredRow& row : rows()) {
    if (row.path != "Docs/Sub/c.txt") continue;
    found = true;
    EXPECT_EQ(row.size, 17);
  }
  EXPECT_TRUE(found);
}

// A link written in a readable folder while the folder holding its target
// is closed cannot be looked at; the closed folder opening is a change
// there, not in the link's folder, and it applies the link.
TEST_F(ApplyAsNobodyTest, ALinkMadeWhileItsTargetsFolderWasClosedIsAppliedWhenItOpens) {
  struct Case {
    const char* name;
    const char* link_text;
    const char* closed;
  };
  const Case cases[] = {
      {"a file in the closed folder", "../Docs/Sub/c.txt", "Docs/Sub"},
      {"a folder in the closed folder", "../Docs/Sub/Deep", "Docs/Sub"},
      {"a file below the closed folder", "../Docs/Sub/c.txt", "Docs"},
  };
  for (const Case& c : cases) {
    set_up();
    marks = UnreadFolders{};
    ASSERT_EQ(::symlink(c.link_text, storage("Other/To").c_str()), 0) << c.name;
    ASSERT_EQ(::chmod(storage(c.closed).c_str(), 0), 0) << c.name;
    ASSERT_TRUE(as_nobody([&] {
      return apply_quietly({"Other/To"}) && ::chmod(storage(c.closed).c_str(), 0755) == 0 &&
             apply_quietly({c.closed});
    })) << c.name;
    const std::vector<std::string> applied = stored();
    EXPECT_EQ(applied, walked()) << c.name;
  }
}

}  // namespace
}  // namespace norrith::testing
