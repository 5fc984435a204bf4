/*
 * Checks how the storage layout is found: the base directory from the executable's path, an
 * account's directory from its name, the main domain from its file, and the list of domain roots
 * to serve, including its split among cluster nodes. The tests build real directory trees in
 * temporary folders, point a Config or a path at them and compare the returned strings exactly.
 * The fixtures create their tree and settings in SetUp, and the tests then add folders or change
 * settings step by step, so the order of statements within a test matters.
 */
#include "paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace norrith {

// Found by argument-dependent lookup, so outside the unnamed namespace.
bool operator==(const DomainRoot& a, const DomainRoot& b) {
  return a.name == b.name && a.accounts_dir == b.accounts_dir;
}

// The test framework finds this by the argument's namespace and uses it in failure messages, which
// otherwise would show the object's raw bytes.
void PrintTo(const DomainRoot& root, std::ostream* os) {
  *os << "{" << root.name << ", " << root.accounts_dir << "}";
}

namespace {

namespace fs = std::filesystem;

// A directory tree made for one test and removed afterwards.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (fs::temp_directory_path() / "norrith-paths-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern`
    // holds the real name afterwards. Throwing stops the test before root_ is used empty, which
    // would turn path("base") into "/base".
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempTree() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of a destructor.
    fs::remove_all(root_, ignored);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Joins with one slash and normalises nothing, so "X//Helpers" reaches the tested code as
  // written.
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  const std::string& root() const { return root_; }

  std::string make_dir(const std::string& relative) const {
    fs::create_directories(path(relative));
    return path(relative);
  }
  void write_file(const std::string& relative, const std::string& text) const {
    fs::create_directories(fs::path(path(relative)).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the caller goes on. Binary mode keeps line endings and odd bytes as given.
    std::ofstream(path(relative), std::ios::binary) << text;
  }

 private:
  std::string root_;
};

// Runs a test inside a fresh working directory, because the fixed
// base-directory candidates such as "C:\Velmora Files" are relative names
// on this platform.
class InTempWorkingDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the skip below, because TearDown runs for a skipped test too and needs the
    // folder to return to.
    saved_ = fs::current_path();
    fs::current_path(tree_.root());
    // An Accounts folder at one of these absolute places lies outside the temporary tree and could
    // change the answer, so the test is skipped there.
    for (const char* absolute : {"/var/Velmora/Accounts", "/opt/Velmora/Accounts", "/Accounts"}) {
      if (fs::is_directory(absolute)) GTEST_SKIP() << absolute << " exists on this machine";
    }
  }
  // Leaves the tree before tree_ is destroyed, since the process would otherwise stand in a
  // removed directory.
  void TearDown() override { fs::current_path(saved_); }

  TempTree tree_;
  fs::path saved_;
};

// The prefix counts only when it holds an Accounts directory. "X/MyHelpers/..." gives the prefix
// "X/My", so "X/My/Accounts" makes it the base, while "X/Accounts" does not help and the fixed
// name is returned.
TEST_F(InTempWorkingDirectory, FindBaseDirUsesPrefixBeforeHelpers) {
  const struct {
    std::string accounts_at;  // relative to the tree; "" for none
    std::string executable;   // relative to the tree
    std::string expected;     // relative to the tree, or an absolute or fixed text
  } cases[] = {
      {"X/Accounts", "X/Helpers/norrith-helper/norrith-helper", "X"},
      {"X/Accounts", "X//Helpers/norrith-helper/norrith-helper", "X"},
      {"X/Accounts", "X/Helpers/norrith-helper", "X"},
      // A longer name containing Helpers also matches; the prefix ends inside it.
      {"X/My/Accounts", "X/MyHelpers/norrith-helper/norrith-helper", "X/My"},
      {"X/Accounts", "X/MyHelpers/norrith-helper/norrith-helper", "C:\\Velmora Files"},
      // The first occurrence counts.
      {"X/Accounts", "X/Helpers/Helpers/norrith-helper", "X"},
      // Only the directory is looked at, not the executable's own name.
      {"X/Accounts", "X/Helpers", "C:\\Velmora Files"},
      {"", "X/Helpers/norrith-helper/norrith-helper", "C:\\Velmora Files"},
  };
  for (const auto& c : cases) {
    // A new tree for each row, so that an Accounts folder made for one cannot satisfy the next.
    TempTree tree;
    if (!c.accounts_at.empty()) tree.make_dir(c.accounts_at);
    // Fixed names stay as they are; the other expectations are placed inside this row's tree.
    std::string expected = c.expected.starts_with("C:") ? c.expected : tree.path(c.expected);
    EXPECT_EQ(find_base_dir(tree.path(c.executable)), expected) << c.executable;
  }
}

TEST_F(InTempWorkingDirectory, FindBaseDirTriesFixedCandidatesInOrder) {
  // With no candidate present the first fixed name is still returned, so a result does not prove
  // that the directory exists.
  EXPECT_EQ(find_base_dir(""), "C:\\Velmora Files");
  EXPECT_EQ(find_base_dir("norrith-helper"), "C:\\Velmora Files");

  // A candidate without an Accounts directory does not count.
  tree_.make_dir("C:\\Velmora Files");
  tree_.make_dir("D:\\Velmora Files/Accounts");
  EXPECT_EQ(find_base_dir(""), "D:\\Velmora Files");
  EXPECT_EQ(find_base_dir("/nowhere/Helpers/norrith-helper/norrith-helper"), "D:\\Velmora Files");

  // Once both candidates have an Accounts directory, the earlier one in the order wins over D:.
  tree_.make_dir("C:\\Velmora Files/Accounts");
  EXPECT_EQ(find_base_dir(""), "C:\\Velmora Files");
}

TEST_F(InTempWorkingDirectory, FindBaseDirNeverResolvesAnEmptyPrefixAgainstWorkingDirectory) {
  // A decoy in the working directory: an empty prefix looked up as the relative name "Accounts"
  // would find it. Both paths below have nothing before Helpers, one with a leading slash and one
  // without.
  tree_.make_dir("Accounts");
  EXPECT_EQ(find_base_dir("/Helpers/norrith-helper/norrith-helper"), "C:\\Velmora Files");
  EXPECT_EQ(find_base_dir("Helpers/norrith-helper/norrith-helper"), "C:\\Velmora Files");
}

// Lays out accounts both with and without an Accounts level below the domain; both.example has the
// two at once to show which is preferred. Some domains exist in the shared path as well as in the
// base, or in the shared path without being listed.
class AccountDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {
             "base/Accounts/alice.macnt",
             "base/Domains/pref.example/Accounts/bob.macnt",
             "base/Domains/plain.example/bob.macnt",
             "base/Domains/both.example/Accounts/bob.macnt",
             "base/Domains/both.example/bob.macnt",
             "base/Domains/other.example/Accounts/erin.macnt",
             "base/Domains/shared.example/Accounts/carol.macnt",
             "shared/shared.example/Accounts/carol.macnt",
             "shared/other.example/dave.macnt",
             "shared/notlisted.example/Accounts/frank.macnt",
         }) {
      tree_.make_dir(dir);
    }
    config_.set("basedir", tree_.path("base"));
    config_.set("shared_domains_path", tree_.path("shared"));
    // The spaces, the empty entry and the capitals are deliberate: the list must be trimmed, skip
    // empty items and match without regard to ASCII case.
    config_.set("shared_domains", " SHARED.example, ,other.example ");
  }

  TempTree tree_;
  Config config_;
};

TEST_F(AccountDir, ResolvesAccountsToTheirDirectories) {
  // Pairs of account name and expected directory relative to the tree. "ghost" has no directory
  // yet still gets a path, so a returned path says nothing about existence.
  const std::pair<std::string, std::string> cases[] = {
      {"alice", "base/Accounts/alice.macnt"},
      {"ghost", "base/Accounts/ghost.macnt"},
      {"bob@pref.example", "base/Domains/pref.example/Accounts/bob.macnt"},
      {"bob@plain.example", "base/Domains/plain.example/bob.macnt"},
      {"bob@both.example", "base/Domains/both.example/Accounts/bob.macnt"},
      // Unknown domain or user: the main domain's place, existing or not.
      {"bob@unknown.example", "base/Accounts/bob.macnt"},
      {"ghost@pref.example", "base/Accounts/ghost.macnt"},
      {"bob@...", "base/Accounts/bob.macnt"},
      // Shared domains are matched ignoring ASCII case and looked up first.
      {"carol@shared.example", "shared/shared.example/Accounts/carol.macnt"},
      {"dave@other.example", "shared/other.example/dave.macnt"},
      // Shared, but not there: the server's own Domains directory.
      {"erin@other.example", "base/Domains/other.example/Accounts/erin.macnt"},
      // Present in the shared path but not listed as shared.
      {"frank@notlisted.example", "base/Accounts/frank.macnt"},
      // Quotes around the name or either part are removed.
      {"'alice'", "base/Accounts/alice.macnt"},
      {"\"bob@pref.example\"", "base/Domains/pref.example/Accounts/bob.macnt"},
      {"'bob'@\"pref.example\"", "base/Domains/pref.example/Accounts/bob.macnt"},
  };
  for (const auto& [account, expected] : cases) {
    EXPECT_EQ(account_dir(config_, account), tree_.path(expected)) << account;
  }
}

TEST_F(AccountDir, SharedLookupNeedsPathAndListing) {
  // "*" counts every domain as shared, which makes frank's directory reachable although his domain
  // was not listed before.
  config_.set("shared_domains", "*");
  EXPECT_EQ(account_dir(config_, "frank@notlisted.example"),
            tree_.path("shared/notlisted.example/Accounts/frank.macnt"));

  // The list is still "*" here, but without a shared path the lookup goes to the base, where carol
  // has a second directory.
  config_.set("shared_domains_path", "");
  EXPECT_EQ(account_dir(config_, "carol@shared.example"),
            tree_.path("base/Domains/shared.example/Accounts/carol.macnt"));
}

TEST_F(AccountDir, RefusesNamesThatEscapeTheLayout) {
  // The explicit lengths 7 and 17 keep the NUL bytes, at which a plain literal would be cut.
  // "bob@'..'" shows that the check must hold after the quotes are removed. By contrast "bob@...",
  // in the table of resolved accounts, is just an unknown domain.
  for (const std::string& account : std::vector<std::string>{
           "a/b", "a\\b", "a:b", "../alice", "bob@..", "bob@.", "bob@'..'", "bob@x/y", "bob@x\\y",
        "bob@c:", "bob@../../etc", std::string("alice\0x", 7),
        std::string("bob@pref.example\0", 17)}) {
    EXPECT_EQ(account_dir(config_, account), std::nullopt) << account;
  }
}

// Trimming covers Unicode spaces such as U+3000 and U+00A0 as well as ASCII ones, and leaves inner
// spaces alone. Text that is blank or not valid UTF-8 gives nothing.
TEST(ReadMainDomain, ReadsTrimmedNameOrNothing) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"example.com\n", "example.com"},
      {"\u3000\t example.com \u00A0\r\n", "example.com"},
      {"two words", "two words"},
      {" \t\r\n", std::nullopt},
      {"", std::nullopt},
      {"exa\xFFmple.com", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    TempTree tree;
    tree.write_file(".main_domain", text);
    EXPECT_EQ(read_main_domain(tree.root()), expected) << text;
  }

  TempTree tree;
  // The tree is still empty here, so the file is missing; next, a directory takes its name. Both
  // must give nothing.
  EXPECT_EQ(read_main_domain(tree.root()), std::nullopt);
  tree.make_dir(".main_domain");
  EXPECT_EQ(read_main_domain(tree.root()), std::nullopt);
}

// Drops the order, because directory listings come in no fixed order and only the contents of each
// group can be compared.
std::set<std::pair<std::string, std::string>> as_set(std::vector<DomainRoot>::const_iterator begin,
                                                     std::vector<DomainRoot>::const_iterator end) {
  std::set<std::pair<std::string, std::string>> set;
  for (auto it = begin; it != end; ++it) set.emplace(it->name, it->accounts_dir);
  return set;
}

// Sets the two paths but creates no directories below them, so each test decides which parts of
// the layout exist.
class ServedDomainRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.set("basedir", tree_.path("base"));
    config_.set("shared_domains_path", tree_.path("shared"));
  }

  TempTree tree_;
  Config config_;
};

TEST_F(ServedDomainRoots, AllDomainsListsMainThenDomainsThenShared) {
  tree_.make_dir("base/Accounts");
  tree_.make_dir("base/Domains/a.example/Accounts");
  tree_.make_dir("base/Domains/b.example");
  tree_.write_file("base/Domains/notes.txt", "not a domain");
  // The byte 0xFF is not valid UTF-8. The expected name shows U+FFFD in its place, while the path
  // keeps the raw byte, without which the directory could not be opened.
  tree_.make_dir("base/Domains/bad\xFFname");
  tree_.make_dir("shared/s.example/Accounts");
  tree_.make_dir("shared/t.example");
  tree_.write_file("shared/readme", "not a domain");
  config_.set("domains", " * ");
  // Not consulted when every domain is served.
  config_.set("shared_domains", "nothing.example");

  std::vector<DomainRoot> roots = served_domain_roots(config_);
  // One main root, three from Domains and two shared ones. The test stops here on another count,
  // since the iterator ranges below rely on these positions.
  ASSERT_EQ(roots.size(), 6u);
  EXPECT_EQ(roots[0], (DomainRoot{"", tree_.path("base/Accounts")}));
  // The listing's own order within each directory.
  EXPECT_EQ(as_set(roots.begin() + 1, roots.begin() + 4),
            (std::set<std::pair<std::string, std::string>>{
                {"a.example", tree_.path("base/Domains/a.example/Accounts")},
                {"b.example", tree_.path("base/Domains/b.example")},
                {"bad\uFFFDname", tree_.path("base/Domains/bad\xFFname")}}));
  EXPECT_EQ(as_set(roots.begin() + 4, roots.end()),
            (std::set<std::pair<std::string, std::string>>{
                {"s.example", tree_.path("shared/s.example/Accounts")},
                {"t.example", tree_.path("shared/t.example")}}));
}

// The main root has the empty name, and it is listed only when base/Accounts exists.
TEST_F(ServedDomainRoots, AllDomainsWithoutMainAccountsHasNoEmptyName) {
  tree_.make_dir("base/Domains/a.example");
  config_.set("domains", "*");
  EXPECT_EQ(served_domain_roots(config_),
            (std::vector<DomainRoot>{{"a.example", tree_.path("base/Domains/a.example")}}));
}

TEST_F(ServedDomainRoots, ListedDomainsKeepListOrder) {
  tree_.make_dir("base/Accounts");
  tree_.make_dir("base/Domains/main.example/Accounts");
  tree_.make_dir("base/Domains/a.example");
  tree_.make_dir("base/Domains/s.example/Accounts");
  tree_.make_dir("shared/s.example/Accounts");
  tree_.make_dir("base/Domains/u.example");
  // Listed in another letter case only: not shared here.
  tree_.make_dir("shared/T.example/Accounts");
  tree_.make_dir("base/Domains/T.example/Accounts");
  // main.example yields two roots, the main Accounts directory and its own folder under Domains.
  // s.example comes from the shared path although the base has it too; u.example is listed as
  // shared but missing there, so the base serves it; missing.example is left out.
  config_.set("domains", " main.example, a.example ,, s.example, missing.example,u.example,T.example");
  config_.set("main_domain", "main.example");
  config_.set("shared_domains", "s.example, u.example, t.example");

  EXPECT_EQ(served_domain_roots(config_),
            (std::vector<DomainRoot>{
                {"main.example", tree_.path("base/Accounts")},
                {"main.example", tree_.path("base/Domains/main.example/Accounts")},
                {"a.example", tree_.path("base/Domains/a.example")},
                {"s.example", tree_.path("shared/s.example/Accounts")},
                {"u.example", tree_.path("base/Domains/u.example")},
                {"T.example", tree_.path("base/Domains/T.example/Accounts")},
            }));

  // With "*" the letter case of the list no longer matters, so T.example now comes from the shared
  // path instead of the base.
  config_.set("shared_domains", "*");
  config_.set("domains", "T.example");
  EXPECT_EQ(served_domain_roots(config_),
            (std::vector<DomainRoot>{{"T.example", tree_.path("shared/T.example/Accounts")}}));
}

// Without base/Accounts, the domain named as main gets just its one root under Domains.
TEST_F(ServedDomainRoots, MainDomainNeedsMainAccountsDirectory) {
  tree_.make_dir("base/Domains/main.example");
  config_.set("domains", "main.example");
  config_.set("main_domain", "main.example");
  EXPECT_EQ(served_domain_roots(config_),
            (std::vector<DomainRoot>{{"main.example", tree_.path("base/Domains/main.example")}}));
}

TEST_F(ServedDomainRoots, NothingWithoutDomainsOrBase) {
  tree_.make_dir("base/Accounts");
  tree_.write_file("file", "");
  // Pairs of the domains setting and the base directory. A blank list serves nothing even with a
  // valid base, and "*" serves nothing when the base is empty, missing or a regular file.
  const std::pair<std::string, std::string> cases[] = {
      {"", tree_.path("base")},
      {" ", tree_.path("base")},
      {"*", ""},
      {"*", tree_.path("missing")},
      {"*", tree_.path("file")},
  };
  for (const auto& [domains, base] : cases) {
    config_.set("domains", domains);
    config_.set("basedir", base);
    EXPECT_TRUE(served_domain_roots(config_).empty()) << domains << " " << base;
  }
}

// The owners are fixed numbers because nodes must agree on them: a change to the hash, its byte
// order or the lowering would move domains to other nodes.
TEST(InClusterShare, PicksNodeByLeadingDigestBytesOfAsciiLoweredName) {
  const struct {
    std::string name;
    uint32_t total;
    uint32_t owner;
  } cases[] = {
      {"Example.COM", 11, 8},
      {"", 7, 1},
      // Only ASCII letters are lowered: "Ärger.de" is hashed, not "ärger.de".
      {"ÄRGER.DE", 7, 3},
      {"a.example", 4, 2},
  };
  for (const auto& c : cases) {
    // Tries each index from 0 to total - 1, so the test also shows that no second node takes the
    // name.
    for (uint32_t index = 0; index < c.total; ++index) {
      EXPECT_EQ(in_cluster_share(c.name, c.total, index), index == c.owner)
          << c.name << " " << index;
    }
  }
}

// A total of 0 or 1 means no split. An index that is not below the total, such as 3 of 3 where 0
// to 2 are valid, also keeps everything.
TEST(InClusterShare, KeepsEverythingWhenNotPartitioned) {
  for (auto [total, index] : {std::pair<uint32_t, uint32_t>{0, 0}, {1, 0}, {1, 7}, {3, 3}, {3, 5}}) {
    for (const char* name : {"", "a.example", "b.example", "c.example"}) {
      EXPECT_TRUE(in_cluster_share(name, total, index)) << total << " " << index << " " << name;
    }
  }
}

// True when `part` can be made from `whole` by leaving out elements without reordering: a, c fits
// a, b, c but c, a does not.
bool is_subsequence(const std::vector<DomainRoot>& part, const std::vector<DomainRoot>& whole) {
  auto next = whole.begin();
  for (const DomainRoot& root : part) {
    next = std::find(next, whole.end(), root);
    if (next == whole.end()) return false;
    // Moves past the match, so the next search cannot go back and a repeated root needs a second
    // occurrence.
    ++next;
  }
  return true;
}

TEST_F(ServedDomainRoots, ClusterNodesPartitionTheRoots) {
  tree_.make_dir("base/Accounts");
  for (int i = 0; i < 24; ++i) tree_.make_dir("base/Domains/d" + std::to_string(i) + ".example");
  config_.set("domains", "*");
  const std::vector<DomainRoot> all = served_domain_roots(config_);
  // The 24 domains and the main root, whose empty name takes part in the split like the others.
  ASSERT_EQ(all.size(), 25u);

  for (int total : {2, 3, 5}) {
    config_.set("cluster_node_total", std::to_string(total));
    std::map<std::string, int> owners;
    for (int index = 0; index < total; ++index) {
      config_.set("cluster_node_index", std::to_string(index));
      std::vector<DomainRoot> share = served_domain_roots(config_);
      // Order of the kept roots is the unfiltered order.
      EXPECT_TRUE(is_subsequence(share, all));
      // Names are distinct in this tree, so counting by name counts roots.
      for (const DomainRoot& root : share) ++owners[root.name];
    }
    // A smaller number would mean that some root is served by no node; the counts of 1 below rule
    // out a root served by two.
    EXPECT_EQ(owners.size(), all.size()) << total;
    for (const auto& [name, count] : owners) EXPECT_EQ(count, 1) << name << " total " << total;
  }
}

TEST_F(ServedDomainRoots, ClusterSettingsOutOfRangeKeepEveryRoot) {
  tree_.make_dir("base/Accounts");
  for (int i = 0; i < 6; ++i) tree_.make_dir("base/Domains/d" + std::to_string(i) + ".example");
  config_.set("domains", "*");
  // Taken before the cluster settings are set, so this is the unfiltered list that the rows below
  // must reproduce.
  const std::vector<DomainRoot> all = served_domain_roots(config_);

  // Pairs of node total and node index. The text "x" and the index -1 must keep the full list just
  // as the plain numbers out of range do.
  const std::pair<std::string, std::string> settings[] = {
      {"3", "5"}, {"1", "0"}, {"0", "0"}, {"x", "1"}, {"3", "-1"},
      // Low 32 bits: 2^32 + 1 nodes is one node.
      {"4294967297", "0"}};
  for (const auto& [total, index] : settings) {
    config_.set("cluster_node_total", total);
    config_.set("cluster_node_index", index);
    EXPECT_EQ(served_domain_roots(config_), all) << total << " " << index;
  }
}

}  // namespace
}  // namespace norrith
