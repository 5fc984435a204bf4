// The tree scan hands every folder to its taker whole and in the taker's
// order, whatever the threads did ahead of it, and lets go cleanly of what a
// taker that stopped early never took.
#include "index/tree_scan.h"

#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace norrith {
namespace {

using testing::TempTree;

// More folders than the scan keeps ahead, so that the threads must wait for
// the taker and the taker must scan some folders itself.
void make_wide_deep_tree(const TempTree& tree) {
  for (int top = 0; top < 30; ++top) {
    std::string folder = "t" + std::to_string(top);
    for (int depth = 0; depth < 12; ++depth) {
      folder += "/d" + std::to_string(depth);
      for (int file = 0; file < 3; ++file) tree.write(folder + "/f" + std::to_string(file), "x");
    }
  }
  for (int file = 0; file < 10; ++file) tree.write("flat/f" + std::to_string(file), "x");
}

// Preorder, as the refresh walks: each folder, then what is below it.
void take_all(TreeScan& scan, ScannedFolder& folder, const std::string& path, std::vector<std::string>& out) {
  for (ScannedSubfolder& sub : folder.folders) {
    const std::string child_path = path + "/" + std::string(sub.entry.decoded_name);
    out.push_back(child_path + "/");
    if (sub.walk == ScannedSubfolder::Walk::kEntered) {
      ScannedFolder& child = scan.take(sub);
      EXPECT_TRUE(child.listed) << child_path;
      take_all(scan, child, child_path, out);
    }
    scan.release(sub);
  }
  for (const ScannedEntry& file : folder.files) out.push_back(path + "/" + std::string(file.decoded_name));
}

std::vector<std::string> scan_tree(const std::string& root, int threads) {
  StorageRoot storage(root, LinkRule::kStorage);
  struct stat info {};
  EXPECT_EQ(::fstat(storage.fd(), &info), 0);
  TreeScan::Options options;
  options.storage = &storage;
  options.threads = threads;
  TreeScan scan(options, {info.st_dev, info.st_ino});
  std::vector<std::string> out;
  ScannedFolder& root_folder = scan.take_root();
  EXPECT_TRUE(root_folder.listed);
  take_all(scan, root_folder, "", out);
  return out;
}

TEST(TreeScan, EveryThreadCountYieldsTheSameWalk) {
  TempTree tree;
  make_wide_deep_tree(tree);
  tree.write("a/b.meta", "<x/>");
  tree.write("a/b", "owner of a sidecar");
  const std::vector<std::string> alone = scan_tree(tree.root(), 0);
  // 30 tops of 12 nested folders with 3 files each; "flat" and its 10 files; "a" and "a/b".
  EXPECT_EQ(alone.size(), 30u * (1u + 12u + 12u * 3u) + 11u + 2u);
  EXPECT_EQ(std::set<std::string>(alone.begin(), alone.end()).count("/a/b"), 1u);
  EXPECT_EQ(std::set<std::string>(alone.begin(), alone.end()).count("/a/b.meta"), 0u);
  for (int threads : {1, 2, 4}) {
    for (int round = 0; round < 3; ++round) EXPECT_EQ(scan_tree(tree.root(), threads), alone) << threads;
  }
}

TEST(TreeScan, SidecarsAndCyclesAreSeenByTheScan) {
  TempTree tree;
  tree.write("docs/report.txt", "text");
  tree.write("docs/report.txt.meta", "<meta/>");
  tree.make_dir("docs/inner");
  ASSERT_EQ(::symlink("..", tree.path("docs/inner/up").c_str()), 0);
  StorageRoot storage(tree.root(), LinkRule::kStorage);
  struct stat info {};
  ASSERT_EQ(::fstat(storage.fd(), &info), 0);
  TreeScan::Options options;
  options.storage = &storage;
  options.threads = 2;
  TreeScan scan(options, {info.st_dev, info.st_ino});
  ScannedFolder& root = scan.take_root();
  ASSERT_EQ(root.folders.size(), 1u);
  ScannedFolder& docs = scan.take(root.folders[0]);
  ASSERT_EQ(docs.files.size(), 1u);
  EXPECT_TRUE(docs.files[0].has_sidecar);
  ASSERT_EQ(docs.folders.size(), 1u);
  ScannedFolder& inner = scan.take(docs.folders[0]);
  ASSERT_EQ(inner.folders.size(), 1u);
  // "up" leads back to "docs": an entry, never walked into.
  EXPECT_EQ(inner.folders[0].walk, ScannedSubfolder::Walk::kNotEntered);
  EXPECT_TRUE(inner.folders[0].entry.is_link);
}

TEST(TreeScan, StoppingEarlyDropsWhatWasNeverTaken) {
  TempTree tree;
  make_wide_deep_tree(tree);
  StorageRoot storage(tree.root(), LinkRule::kStorage);
  struct stat info {};
  ASSERT_EQ(::fstat(storage.fd(), &info), 0);
  for (int threads : {1, 2}) {
    TreeScan::Options options;
    options.storage = &storage;
    options.threads = threads;
    TreeScan scan(options, {info.st_dev, info.st_ino});
    ScannedFolder& root = scan.take_root();
    ASSERT_FALSE(root.folders.empty());
    ScannedFolder& first = scan.take(root.folders[0]);
    EXPECT_TRUE(first.listed);
    // Released with its subfolders queued or being scanned, then the scan
    // ends with the rest of the tree untaken (ASan checks for use after free).
    scan.release(root.folders[0]);
  }
}

}  // namespace
}  // namespace norrith
