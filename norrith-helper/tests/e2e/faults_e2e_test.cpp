// The helper under faults and hostile trees: killed mid-indexing, a full
// file system, dangling links, very deep and oddly named folders.
#include "json.h"
#include "support/helper_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <set>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace norrith::testing {
namespace {

using namespace std::chrono_literals;

// The paths of the index, through a full dump.
std::set<std::string> dumped_paths(HelperProcess& helper, const std::string& index_dir, const std::string& account) {
  // Without knownPaths the sync is a full dump, so the file lists the whole index. A file that
  // does not parse gives an empty set, which then fails the caller's comparison.
  std::string line = helper.request("d REQ {command=fetchFilesIndex;account=" + account + "}");
  EXPECT_NE(line.find("addedCount"), std::string::npos) << line;
  std::set<std::string> paths;
  Json file = Json::parse(read_file(index_dir + "/sync_files_added.json"), nullptr, false);
  if (file.is_discarded()) return paths;
  for (const Json& entry : file["added"]) paths.insert(entry["path"].get<std::string>());
  return paths;
}

// Every path below the storage root, as the index should hold it (names here are plain).
std::set<std::string> tree_paths(const std::string& storage) {
  std::set<std::string> paths;
  // The iterator does not enter linked folders, while fs::relative resolves links, so this suits
  // only trees without links.
  for (const auto& entry : fs::recursive_directory_iterator(storage)) {
    paths.insert(fs::relative(entry.path(), storage).string());
  }
  return paths;
}

TEST(Faults, ARestartAfterAKillDuringFirstIndexingCompletesTheIndex) {
  TempTree tree;
  std::string storage = tree.path("Accounts/alice.macnt/account.web");
  // Ten thousand files in 40 folders, enough work for the kill to fall into the walk.
  for (int folder = 0; folder < 40; ++folder) {
    for (int file = 0; file < 250; ++file) {
      TempTree::write_absolute(storage + "/d" + std::to_string(folder) + "/f" + std::to_string(file) + ".bin", "x");
    }
  }
  std::string index_dir = tree.path("Accounts/alice.macnt/idx");
  {
    HelperProcess helper(tree.root(), "indexdir=idx\n");
    // Sent without waiting for the answer, since request() would return only once the helper has
    // replied.
    helper.send("1 REQ {command=searchFiles;account=alice;filter=x}");
    std::this_thread::sleep_for(150ms);
  }  // killed with SIGKILL, most likely mid-walk
  // The second process finds whatever the first left of the index. The comparison holds wherever
  // the kill fell, so the test does not depend on the timing.
  HelperProcess helper(tree.root(), "indexdir=idx\n");
  EXPECT_EQ(dumped_paths(helper, index_dir, "alice"), tree_paths(storage));
}

TEST(Faults, SkipsDanglingLinksCycleAndDepthWithoutCrashing) {
  TempTree tree;
  std::string storage = tree.path("Accounts/alice.macnt/account.web");
  fs::create_directories(storage);
  fs::create_symlink("/no/such/target", storage + "/dangling.txt");
  fs::create_symlink(".", storage + "/self");
  // Ten thousand levels: deeper than any path the system can name at once.
  int folder = ::open(storage.c_str(), O_RDONLY | O_DIRECTORY);
  // Each level is made relative to the open folder above it, because a full path would soon pass
  // the system's length limit. The parent is closed once the child is open, so the loop never
  // holds more than two descriptors. A failed open gives -1 and ends it.
  for (int level = 0; level < 10000 && folder >= 0; ++level) {
    ::mkdirat(folder, "d", 0755);
    int child = ::openat(folder, "d", O_RDONLY | O_DIRECTORY);
    ::close(folder);
    folder = child;
  }
  if (folder >= 0) ::close(folder);
  HelperProcess helper(tree.root(), "indexdir=idx\n");
  std::set<std::string> paths = dumped_paths(helper, tree.path("Accounts/alice.macnt/idx"), "alice");
  EXPECT_EQ(paths.count("dangling.txt"), 0u);  // a link to nothing is no entry
  // The link to its own folder is an entry itself, but nothing is listed below it.
  EXPECT_EQ(paths.count("self"), 1u);
  EXPECT_EQ(paths.count("self/self"), 0u);
  std::size_t deepest = 0;
  for (const std::string& path : paths) deepest = std::max(deepest, path.size());
  // A thousand names of one letter with 999 slashes between them make 1999 characters.
  EXPECT_EQ(deepest, std::string(2 * 1000 - 1, 'd').size());  // cut at 1000 levels
  EXPECT_EQ(helper.request("2 INTF"), "2 INTF 1");
  // rm walks relative to open folders, so it can remove what no path names.
  EXPECT_EQ(std::system(("rm -rf '" + storage + "/d'").c_str()), 0);
}

// A folder that exists but cannot be listed keeps its entries; only a folder
// that is gone loses them. Root lists everything, so the helper runs as nobody.
TEST(Faults, KeepsTheEntriesOfAFolderThatCannotBeListed) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  constexpr unsigned kNobody = 65534;
  TempTree tree;
  ::chmod(tree.root().c_str(), 0755);
  std::string storage = tree.path("Accounts/alice.macnt/account.web");
  TempTree::write_absolute(storage + "/Locked/a.txt", "x");
  TempTree::write_absolute(storage + "/Open/b.txt", "x");
  // Root created these folders, so they are handed to the other user: the helper has to write in
  // its own folder and create idx in the account's.
  fs::create_directories(tree.path("Helpers/norrith-helper"));
  ::chown(tree.path("Helpers/norrith-helper").c_str(), kNobody, kNobody);
  ::chown(tree.path("Accounts/alice.macnt").c_str(), kNobody, kNobody);
  std::string index_dir = tree.path("Accounts/alice.macnt/idx");
  HelperProcess helper(tree.root(), "indexdir=idx\n", kNobody);
  std::set<std::string> all = {"Locked", "Locked/a.txt", "Open", "Open/b.txt"};
  EXPECT_EQ(dumped_paths(helper, index_dir, "alice"), all);
  ::chmod((storage + "/Locked").c_str(), 0);
  EXPECT_EQ(dumped_paths(helper, index_dir, "alice"), all);
  // The entries were kept as they were, not dropped and added again.
  EXPECT_NE(helper.log().find("Sync complete: 0 changes, 4 total files/folders"), std::string::npos);
  ::chmod((storage + "/Locked").c_str(), 0755);
  fs::remove_all(storage + "/Locked");
  EXPECT_EQ(dumped_paths(helper, index_dir, "alice"), (std::set<std::string>{"Open", "Open/b.txt"}));
}

TEST(Faults, IndexesNamesWithEverySpecialCharacter) {
  TempTree tree;
  std::string storage = tree.path("Accounts/alice.macnt/account.web");
  std::string name;
  // The 254 bytes are cut at 126: bytes 1 to 127 without "/" make the first name, and the 128
  // bytes from 0x80 up make the second. Each part stays below the usual limit of 255 bytes for a
  // name.
  for (int c = 1; c < 256; ++c) {
    if (c != '/') name += static_cast<char>(c);
  }
  std::set<std::string> names = {name.substr(0, 126),  // every ASCII byte but NUL and "/"
                                  "\"quoted\" 'single' \\back\\ {braces};semi|bar&amp%20",
                                  "\t tab and newline\n.txt", "emoji \xF0\x9F\x98\x80.txt"};
  for (const std::string& each : names) TempTree::write_absolute(storage + "/" + each, "x");
  TempTree::write_absolute(storage + "/" + name.substr(126), "invalid UTF-8 bytes");
  HelperProcess helper(tree.root(), "indexdir=idx\n");
  std::set<std::string> paths = dumped_paths(helper, tree.path("Accounts/alice.macnt/idx"), "alice");
  for (const std::string& each : names) EXPECT_EQ(paths.count(each), 1u) << Json(each).dump();
  // The name of invalid UTF-8 must have its entry too. It is only counted, because JSON text
  // cannot carry those bytes as they are.
  EXPECT_EQ(paths.size(), names.size() + 1);
  std::string line = helper.request("s REQ command=searchFiles&account=alice&filter=quoted");
  EXPECT_NE(line.find("single"), std::string::npos) << line;
}

TEST(Faults, KeepsAnsweringWhenTheIndexFileSystemIsFull) {
  TempTree tree;
  std::string index_mount = tree.path("Accounts/alice.macnt/idx");
  fs::create_directories(index_mount);
  // Mounting needs privileges that not every test run has, hence the skip. It must happen before
  // the helper starts, so that the index is created on the small file system.
  if (::mount("tmpfs", index_mount.c_str(), "tmpfs", 0, "size=128k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  std::string storage = tree.path("Accounts/alice.macnt/account.web");
  // The paths alone take more than 200 000 bytes, so the index cannot fit into 128 KiB.
  for (int i = 0; i < 3000; ++i) {
    TempTree::write_absolute(storage + "/a rather long folder name " + std::to_string(i % 30) +
                                 "/and a long file name to fill pages " + std::to_string(i) + ".bin",
                             "x");
  }
  {
    HelperProcess helper(tree.root(), "indexdir=idx\n");
    // The second round meets what the failed first one left behind. Only the beginning of each
    // answer is checked, an array for the search and an object for the sync, since how much was
    // indexed is not fixed.
    for (int round = 0; round < 2; ++round) {
      std::string search = helper.request("s REQ command=searchFiles&account=alice&filter=folder");
      EXPECT_EQ(search.rfind("s RESP {data=\"[", 0), 0u) << search;
      std::string sync = helper.request("f REQ command=fetchFilesIndex&account=alice");
      EXPECT_EQ(sync.rfind("f RESP {data=\"{", 0), 0u) << sync;
    }
    EXPECT_EQ(helper.request("i INTF"), "i INTF 1");
  }
  ::umount2(index_mount.c_str(), MNT_DETACH);
}

TEST(Load, AnswersOneHundredThousandPipelinedRequestsInOrder) {
  TempTree tree;
  tree.make_dir("Accounts");
  HelperProcess helper(tree.root(), "loglevel=1\n");
  // Writing has to run beside reading. A pipe holds only a limited amount, so with everything sent
  // first the helper would block on its unread answers and the test on its unread requests.
  std::thread writer([&] {
    std::string burst;
    for (int i = 0; i < 100000; ++i) {
      burst += std::to_string(i) + (i % 2 ? " INTF\n" : " REQ command=x\n");
      // Requests go out in pieces of about 64 KiB, and a piece may hold thousands of lines.
      if (burst.size() > (1 << 16)) {
        helper.send_raw(burst);
        burst.clear();
      }
    }
    helper.send_raw(burst);
  });
  bool in_order = true;
  for (int i = 0; i < 100000 && in_order; ++i) {
    std::optional<std::string> line = helper.read_line();
    // Odd numbers ask INTF; even ones send a command without an account and get the error. The
    // number in front ties each answer to its request, so a lost, doubled or swapped line shows at
    // once.
    std::string expected = std::to_string(i) + (i % 2 ? " INTF 1" : " RESP {data=\"{\\\"error\\\":\\\"Missing command or account\\\"}\";}");
    in_order = line == expected;
    EXPECT_TRUE(in_order) << i << ": " << line.value_or("<none>");
  }
  writer.join();
}

}  // namespace
}  // namespace norrith::testing
