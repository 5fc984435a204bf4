// Access beneath a storage root: which paths and links resolve under each
// link rule, the same through openat2 and through the component walk that
// stands in for it; lookups and reads of special files.
#include "beneath.h"
#include "support_temp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace norrith {
namespace {

using testing_support::TempDir;

// Outside the root: a folder beside it and a file in it.
class BeneathTest : public ::testing::Test {
 protected:
  // Builds a fresh tree for each test: links that stay inside the root, links that leave it by a
  // relative or an absolute target, one whose target is missing and two that point at each other.
  // The files come first because symlink() makes no parent folders and "Docs/again" needs Docs.
  BeneathTest() {
    dir.write("root/Docs/a.txt", "alpha");
    dir.write("outside/o.txt", "outside");
    link("Docs", "in");
    // A relative target is read from the folder that holds the link, so this one leads from Docs
    // up to the root and back into Docs. "in/again/again/a.txt" therefore still ends at
    // Docs/a.txt.
    link("../Docs", "Docs/again");
    link("../outside", "out");
    link(dir.path() + "/outside", "abs");
    link("..", "up");
    // Goes into Docs, back to the root, then one step above it, so the escape comes in the middle
    // of a target that begins inside.
    link("Docs/../../outside/o.txt", "climb.txt");
    link("missing", "dangling");
    link("loop2", "loop1");
    link("loop1", "loop2");
    storage_fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~BeneathTest() override { ::close(storage_fd); }

  std::string root() const { return dir.path() + "/root"; }
  // ASSERT_EQ needs a function returning void and leaves just this helper when it fails; the
  // caller carries on with the failure recorded.
  void link(const std::string& target, const std::string& at) const {
    ASSERT_EQ(::symlink(target.c_str(), (root() + "/" + at).c_str()), 0) << at;
  }

  TempDir dir;
  int storage_fd = -1;
};

using Opener = int (*)(int, std::string_view, int, LinkRule);

// 0 when the open succeeded, else its errno.
int open_result(Opener opener, int root_fd, const char* path, LinkRule rule) {
  int fd = opener(root_fd, path, O_RDONLY, rule);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Both openers must give the same answer for each row. The rule decides as much as the path:
// "in/a.txt" opens under kStorage and kAll but is refused under kNone, and "climb.txt" is refused
// under kStorage but opens under kAll.
TEST_F(BeneathTest, ResolvesTheSamePathsThroughOpenat2AndTheWalk) {
  // ELOOP and EXDEV both mean "a link the rule does not follow".
  auto refused = [](int error) { return error == EXDEV || error == ELOOP; };
  struct Case {
    const char* path;
    LinkRule rule;
    int expected;  // 0, ENOENT, or -1 for "refused"
  } cases[] = {
      {"Docs/a.txt", LinkRule::kStorage, 0},
      {"in/a.txt", LinkRule::kStorage, 0},
      {"Docs/again/a.txt", LinkRule::kStorage, 0},
      {"Docs/../Docs/a.txt", LinkRule::kStorage, 0},
      {"in/again/again/a.txt", LinkRule::kStorage, 0},
      {"", LinkRule::kStorage, 0},
      {"out/o.txt", LinkRule::kStorage, -1},
      {"abs/o.txt", LinkRule::kStorage, -1},
      {"up", LinkRule::kStorage, -1},
      {"climb.txt", LinkRule::kStorage, -1},
      {"../outside/o.txt", LinkRule::kStorage, -1},
      {"loop1", LinkRule::kStorage, -1},
      {"dangling", LinkRule::kStorage, ENOENT},
      {"Docs/none.txt", LinkRule::kStorage, ENOENT},
      {"Docs/a.txt", LinkRule::kNone, 0},
      {"in/a.txt", LinkRule::kNone, -1},
      {"Docs/again", LinkRule::kNone, -1},
      {"abs/o.txt", LinkRule::kAll, 0},
      {"climb.txt", LinkRule::kAll, 0},
      {"in/a.txt", LinkRule::kAll, 0},
  };
  for (const Case& c : cases) {
    for (Opener opener : {&open_beneath, &open_beneath_by_walk}) {
      const int result = open_result(opener, storage_fd, c.path, c.rule);
      const char* which = opener == &open_beneath ? "openat2" : "walk";
      if (c.expected == -1) {
        EXPECT_TRUE(refused(result)) << c.path << " " << which << " errno " << result;
      } else {
        EXPECT_EQ(result, c.expected) << c.path << " " << which;
      }
    }
  }
}

// 25 names of 200 bytes, each with a slash, make a path of 5025 bytes, above the 4096 that Linux
// accepts in one call. The checks go through open_beneath, not through the walk's own function.
TEST_F(BeneathTest, TheWalkOpensPathsLongerThanPathMax) {
  int folder = ::dup(storage_fd);
  std::string path;
  const std::string level(200, 'd');
  for (int depth = 0; depth < 25; ++depth) {
    // Each level is made relative to a descriptor of its parent, since the joined path would
    // become too long for one call.
    ASSERT_EQ(::mkdirat(folder, level.c_str(), 0755), 0);
    int child = ::openat(folder, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(folder);
    folder = child;
    path += level + "/";
  }
  std::string up;
  for (int depth = 0; depth < 25; ++depth) up += "../";
  ASSERT_EQ(::symlinkat((up + "in").c_str(), folder, "far"), 0);  // back to the root, then to Docs
  ::close(folder);
  ASSERT_GT(path.size(), 4096u);
  EXPECT_EQ(open_result(&open_beneath, storage_fd, (path + "far/a.txt").c_str(), LinkRule::kStorage), 0);
  EXPECT_EQ(open_result(&open_beneath, storage_fd, (path + "../" + level + "/far/a.txt").c_str(), LinkRule::kStorage),
            0);
  // From 25 levels down, the single "../" leaves 24, and the 25 steps in `up` then end one above
  // the root, so this must be refused with EXDEV.
  EXPECT_TRUE(open_result(&open_beneath, storage_fd, (path + "../" + up + "x").c_str(), LinkRule::kStorage) == EXDEV);
  EXPECT_EQ(std::system(("rm -rf '" + root() + "/" + level + "'").c_str()), 0);
}

// "dangling" and "gone" are both absent and differ in is_link alone. "in" is reported as a link
// while its meta says directory, so meta describes what the link leads to.
TEST_F(BeneathTest, LooksUpEntriesUnderTheRule) {
  StorageRoot storage(root(), LinkRule::kStorage);
  ASSERT_TRUE(storage.is_open());
  struct Case {
    const char* name;
    Found found;
    bool is_link;
    bool is_directory;
  } cases[] = {
      {"Docs", Found::kEntry, false, true},   {"in", Found::kEntry, true, true},
      {"out", Found::kNotFollowed, true, false}, {"abs", Found::kNotFollowed, true, false},
      {"up", Found::kNotFollowed, true, false},  {"climb.txt", Found::kNotFollowed, true, false},
      {"loop1", Found::kNotFollowed, true, false}, {"dangling", Found::kAbsent, true, false},
      {"gone", Found::kAbsent, false, false},
  };
  for (const Case& c : cases) {
    Lookup found = storage.look_up(storage.fd(), "", c.name);
    EXPECT_EQ(found.found, c.found) << c.name;
    EXPECT_EQ(found.is_link, c.is_link) << c.name;
    if (found.found == Found::kEntry) {
      EXPECT_EQ(found.meta.is_directory, c.is_directory) << c.name;
    }
  }
  // A link below a folder resolves against the root, not the folder.
  DirectoryHandle docs = storage.open_folder(storage.fd(), "", "Docs", false);
  ASSERT_TRUE(docs.is_open());
  EXPECT_EQ(storage.look_up(docs.fd(), "Docs", "again").found, Found::kEntry);
  // A folder name swapped for a link after its lookup is not opened as a folder.
  EXPECT_FALSE(storage.open_folder(storage.fd(), "", "in", false).is_open());
  // The last argument says whether the name may be a link. It lifts that one refusal but not the
  // rule: "out" still fails because it leaves the root.
  EXPECT_TRUE(storage.open_folder(storage.fd(), "", "in", true).is_open());
  EXPECT_FALSE(storage.open_folder(storage.fd(), "", "out", true).is_open());
}

TEST_F(BeneathTest, ReadsRegularFilesOnlyAndNeverBlocks) {
  StorageRoot storage(root(), LinkRule::kStorage);
  // Opening a FIFO for reading normally waits for a writer. None comes here, so a blocking open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root() + "/fifo.meta").c_str(), 0644), 0);
  link("Docs/a.txt", "inside.txt");
  link(dir.path() + "/outside/o.txt", "outside.txt");
  std::string text;
  EXPECT_TRUE(storage.read_file(storage.fd(), "", "inside.txt", 100, text));
  EXPECT_EQ(text, "alpha");
  EXPECT_FALSE(storage.read_file(storage.fd(), "", "fifo.meta", 100, text));
  EXPECT_FALSE(storage.read_file(storage.fd(), "", "outside.txt", 100, text));
  EXPECT_FALSE(storage.read_file(storage.fd(), "", "Docs", 100, text));
  // The limit applies to the file behind the link: "alpha" has 5 bytes and 4 are allowed.
  EXPECT_FALSE(storage.read_file(storage.fd(), "", "inside.txt", 4, text));  // over the limit
  StorageRoot everything(root(), LinkRule::kAll);
  EXPECT_TRUE(everything.read_file(everything.fd(), "", "outside.txt", 100, text));
  EXPECT_EQ(text, "outside");
  StorageRoot no_links(root(), LinkRule::kNone);
  EXPECT_FALSE(no_links.read_file(no_links.fd(), "", "inside.txt", 100, text));
}

// Matching is exact and sensitive to case. An unrecognised value such as "ALL" falls back to
// kStorage, so a misspelt "all" does not let links lead out of the storage.
TEST(LinkRuleSetting, UnknownValuesKeepLinksInsideTheStorage) {
  EXPECT_EQ(link_rule_from_setting("all"), LinkRule::kAll);
  EXPECT_EQ(link_rule_from_setting("none"), LinkRule::kNone);
  EXPECT_EQ(link_rule_from_setting("storage"), LinkRule::kStorage);
  EXPECT_EQ(link_rule_from_setting(""), LinkRule::kStorage);
  EXPECT_EQ(link_rule_from_setting("ALL"), LinkRule::kStorage);
}

}  // namespace
}  // namespace norrith
