// Storage root discovery, the lookup order and the owning-root rule.
#include "watcher/supervisor.h"

#include "support/log_capture.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace norrith::testing {
namespace {

std::vector<std::string> accounts_of(const std::vector<WatchRoot>& roots) {
  std::vector<std::string> accounts;
  for (const WatchRoot& root : roots) accounts.push_back(root.account);
  return accounts;
}

// Each test runs on its own temporary tree, which serves as `basedir`, with the program folder two
// levels below it. Account folders and the `domains` setting are left to the test and must be in
// place before discover() is called.
class WatchRootsTest : public ::testing::Test {
 protected:
  WatchRootsTest() {
    config = default_config();
    config.set("basedir", tree.root());
    program_dir = tree.path("Helpers/norrith-helper");
    tree.make_dir("Helpers/norrith-helper");
  }

  std::vector<WatchRoot> discover() const { return discover_watch_roots(config, program_dir); }

  TempTree tree;
  Config config;
  std::string program_dir;
};

// Each entry besides alice fails for one reason: bob has no account.web, carol is a plain file,
// and dave's suffix is in upper case, so the suffix match has to respect case.
TEST_F(WatchRootsTest, FindsOnlyAccountFoldersWithStorage) {
  tree.make_dir("Domains/example.org/Accounts/alice.macnt/account.web");
  tree.make_dir("Domains/example.org/Accounts/bob.macnt");
  tree.write("Domains/example.org/Accounts/carol.txt", "");
  tree.make_dir("Domains/example.org/Accounts/dave.MACNT/account.web");
  config.set("domains", "example.org");

  std::vector<WatchRoot> roots = discover();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].account, "alice@example.org");
  EXPECT_EQ(roots[0].root, tree.path("Domains/example.org/Accounts/alice.macnt/account.web"));
}

TEST_F(WatchRootsTest, NamesMainDomainAccountsAfterTheMainDomainFile) {
  tree.make_dir("Accounts/alice.macnt/account.web");
  config.set("domains", "*");
  struct Case {
    const char* file_content;  // nullptr: no file
    const char* account;
  } cases[] = {{nullptr, "alice"}, {"  \n", "alice"}, {" main.test\n", "alice@main.test"}};
  for (const Case& c : cases) {
    tree.remove("Helpers/.main_domain");
    if (c.file_content) tree.write("Helpers/.main_domain", c.file_content);
    EXPECT_EQ(accounts_of(discover()), (std::vector<std::string>{c.account})) << (c.file_content ? c.file_content : "");
  }
}

TEST_F(WatchRootsTest, GivesAnEmptyUserNameToABareSuffix) {
  // Taking the suffix off ".macnt" leaves nothing before the "@"; the folder is still reported,
  // not skipped.
  tree.make_dir("Domains/example.org/.macnt/account.web");
  config.set("domains", "example.org");
  EXPECT_EQ(accounts_of(discover()), (std::vector<std::string>{"@example.org"}));
}

TEST_F(WatchRootsTest, DisablesTheWatcherWithoutServedDomains) {
  // This account has its storage, so only the empty domain list can leave nothing to watch.
  tree.make_dir("Accounts/alice.macnt/account.web");
  LogCapture log;
  IndexStore store;
  EXPECT_FALSE(start_watcher(config, program_dir, store));  // `domains` is empty by default
  std::string text = log.text();
  EXPECT_TRUE(text.ends_with(" INFO [Watcher] no accounts discovered, watcher disabled\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(WatchRootsTest, LooksUpLongerRootsFirstAndKeepsTiesInOrder) {
  std::vector<WatchRoot> registration = {
      {"/s/a.web", "short"}, {"/s/nested/b.web", "long"}, {"/s/c.web", "tie"}, {"/s/a.web/inner", "inner"}};
  std::vector<WatchRoot> lookup = lookup_order(registration);
  // The root lengths are 15, 14, 8 and 8; the two of 8 keep the order they were registered in.
  EXPECT_EQ(accounts_of(lookup), (std::vector<std::string>{"long", "inner", "short", "tie"}));
  const RootLookup index(lookup);

  // "/s/a.webfoo" begins with the characters of "/s/a.web" but is another folder, so it has no
  // owner. "/s/a.web/innerx" misses "inner" in the same way and falls back to "short".
  struct Case {
    const char* path;
    const char* owner;  // nullptr: none
  } cases[] = {{"/s/a.web/x.txt", "short"},       {"/s/a.web", "short"},
               {"/s/a.webfoo/x.txt", nullptr},    {"/s/a.web/inner/x.txt", "inner"},
               {"/s/a.web/innerx/y", "short"},    {"/s/nested/b.web/d/e", "long"},
               {"/s", nullptr},                   {"/t/a.web/x", nullptr}};
  for (const Case& c : cases) {
    const WatchRoot* owner = find_owning_root(index, c.path);
    EXPECT_EQ(owner ? owner->account : "<none>", c.owner ? c.owner : "<none>") << c.path;
  }
}

// The hash lookup against the rule it replaces: the first root of the
// longest-first order that the path begins with, at a component boundary.
TEST(RootLookupTest, AnswersLikeTheLongestFirstScan) {
  const std::vector<WatchRoot> roots = {
      {"/s/a.web", "a"},     {"/s/a.web/inner", "inner"}, {"/s/b/", "b-slash"}, {"/s/b", "b"},
      {"/s/a.web", "a-dup"}, {"/t", "t"},                 {"/", "top"},         {"/u//v", "uv"},
      {"rel/x", "relative"}};
  const std::vector<WatchRoot> order = lookup_order(roots);
  // Built from the unsorted list, so the lookup has to find the longest root by itself and, for
  // "/s/a.web" given twice, answer "a" rather than "a-dup".
  const RootLookup lookup(roots);
  auto scan = [&](std::string_view path) -> const WatchRoot* {
    for (const WatchRoot& candidate : order) {
      std::string_view root = candidate.root;
      if (!path.starts_with(root)) continue;
      // The size check must come first, since a path equal to the root has no character at
      // root.size(). A root ending in a slash already stops at a boundary: "/s/b/" owns "/s/b/c",
      // where the next character is "c".
      if (path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/') return &candidate;
    }
    return nullptr;
  };
  // "/s/a.webx" and "/tt" miss their near namesakes and end at "/"; "" and "rel/xy" have no owner.
  // Doubled slashes are not folded, so "/u/v/w" goes to "top", not "uv".
  const char* paths[] = {"/s/a.web",       "/s/a.web/",   "/s/a.web/x/y", "/s/a.webx",   "/s/a.web/inner/z",
                         "/s/a.web/innerz", "/s/b",        "/s/b/",        "/s/bc",       "/s/b/c",
                         "/t",             "/tt",         "/",            "",            "/u//v/w",
                         "/u/v/w",         "rel/x/y",     "rel/xy",       "/s//a.web/x", "/s/a.web//x"};
  for (const char* path : paths) {
    const WatchRoot* expected = scan(path);
    const WatchRoot* found = lookup.owner(path);
    EXPECT_EQ(found ? found->account : "<none>", expected ? expected->account : "<none>") << path;
  }
}

}  // namespace
}  // namespace norrith::testing
