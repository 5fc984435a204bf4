// How a refresh compares what it finds with the stored stamps: stored texts
// that no time formats to, entries whose metadata cannot be read, sidecars of
// encoded names, and names that are not UTF-8.
#include "support/account_fixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace norrith::testing {
namespace {

class RefreshStampsTest : public AccountFixture {
 protected:
  RefreshStampsTest() { config.set("indexdir", "idx"); }

  std::size_t count_of(const std::string& path) {
    auto stored = paths();
    return static_cast<std::size_t>(std::count(stored.begin(), stored.end(), path));
  }
};

TEST_F(RefreshStampsTest, RewritesEntriesWhoseStoredTimesNoTimeFormatsTo) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) write(name);
  write("d.txt.meta", "<meta/>");
  refresh();
  run_on_index(
      "UPDATE file_stamps SET date_modified = 'garbage' WHERE path = 'a.txt';"
      "UPDATE file_stamps SET date_modified = replace(date_modified, 'T', ' ') WHERE path = 'b.txt';"
      "UPDATE file_stamps SET meta_modified = '' WHERE path = 'd.txt';");
  LogCapture log;
  refresh();
  EXPECT_TRUE(log.contains("Sync complete: 3 changes, 4 total files/folders")) << log.text();
  EXPECT_EQ(paths().size(), 4u);
  LogCapture again;
  refresh();
  EXPECT_TRUE(again.contains("Sync complete: 0 changes, 4 total files/folders")) << again.text();
}

// A link whose target is missing is no entry: neither written with empty
// fields nor counted, refresh after refresh.
TEST_F(RefreshStampsTest, ADanglingLinkStaysWithoutAnEntry) {
  ASSERT_EQ(::symlink("missing-target", storage("dangling.txt").c_str()), 0);
  refresh();
  EXPECT_TRUE(rows().empty());
  LogCapture log;
  refresh();
  EXPECT_TRUE(log.contains("Sync complete: 0 changes, 0 total files/folders")) << log.text();
}

TEST_F(RefreshStampsTest, FindsTheSidecarOfAnEncodedNameByItsStoredForm) {
  make_dir("Entw&APw-rfe");
  write("Entw&APw-rfe.meta", "<meta/>");
  set_mtime("Entw&APw-rfe.meta", 1700000000);
  refresh();
  set_mtime("Entw&APw-rfe.meta", 1700000500);
  LogCapture log;
  refresh();
  EXPECT_TRUE(log.contains("Sync complete: 1 changes, 1 total files/folders")) << log.text();
  EXPECT_EQ(count_of("Entw\xC3\xBCrfe"), 1u);
}

TEST_F(RefreshStampsTest, StoresNamesThatAreNotUtf8WithReplacementCharacters) {
  write("bad\xFF name.txt");
  write("bad\xFF&AOQ-.txt");
  refresh();
  EXPECT_EQ(count_of("bad\xEF\xBF\xBD name.txt"), 1u);
  EXPECT_EQ(count_of("bad\xEF\xBF\xBD\xC3\xA4.txt"), 1u);
  LogCapture log;
  refresh();
  EXPECT_TRUE(log.contains("Sync complete: 0 changes, 2 total files/folders")) << log.text();
}

}  // namespace
}  // namespace norrith::testing
