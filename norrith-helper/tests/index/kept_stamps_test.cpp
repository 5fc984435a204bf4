// The stamps a refresh keeps for the next one: taken only while they tell
// the truth, and followed by what the refresh writes, so that a refresh on
// them leaves the same index as one that reads the stamps again.
#include "index/kept_stamps.h"

#include "index/db.h"
#include "support/account_fixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>

namespace norrith::testing {
namespace {

namespace fs = std::filesystem;

class KeptStampsTest : public AccountFixture {
 protected:
  KeptStampsTest() { config.set("indexdir", "idx"); }

  std::string date_of(const std::string& path) const {
    for (const StoredRow& row : rows())
      if (row.path == path) return row.date_modified;
    return "";
  }
};

TEST_F(KeptStampsTest, AreTakenOnlyWhileTheDatabaseIsAsTheyLeftIt) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool taken;
  } cases[] = {
      {"nothing happened", [] {}, true},
      {"another connection committed",
       [this] { run_on_index("DELETE FROM file_stamps WHERE path = 'a.txt';"); }, false},
      {"the database replaced by a new one",
       [this] {
         for (const char* name : {"", "-wal", "-shm"}) fs::remove(database_path() + name);
         ASSERT_TRUE(open_account_db(config, account_directory, IndexOpening::Prepare).db);
       },
       false},
      {"its log removed", [this] { fs::remove(database_path() + "-wal"); }, false},
  };
  write("a.txt");
  for (const Case& c : cases) {
    refresh();
    ASSERT_TRUE(store.kept_stamps().has()) << c.name;
    c.meanwhile();
    std::optional<KeptStamps> kept = store.kept_stamps().take(database_path());
    EXPECT_EQ(kept.has_value(), c.taken) << c.name;
    if (kept) {
      EXPECT_EQ(kept->stamps.size(), 1u) << c.name;
    }
    EXPECT_FALSE(store.kept_stamps().has()) << c.name;  // taken or let go
  }
  refresh();
  EXPECT_FALSE(store.kept_stamps().take(database_path() + ".other"));  // another account's
}

TEST_F(KeptStampsTest, FollowWhatTheRefreshWroteAndRemoved) {
  constexpr long kOld = 1000000000;
  constexpr long kNew = 1100000000;
  write("a.txt");
  set_mtime("a.txt", kOld);
  write("b.txt");
  set_mtime("b.txt", kOld);
  refresh();
  const std::string old_date = date_of("a.txt");

  // Removed, then made again with the time it had.
  remove("a.txt");
  refresh();
  EXPECT_EQ(paths(), (std::vector<std::string>{"b.txt"}));
  write("a.txt");
  set_mtime("a.txt", kOld);
  ASSERT_TRUE(store.kept_stamps().has());
  refresh();
  EXPECT_EQ(date_of("a.txt"), old_date);

  // Changed, then set back to the time it had.
  set_mtime("b.txt", kNew);
  refresh();
  EXPECT_NE(date_of("b.txt"), old_date);
  set_mtime("b.txt", kOld);
  ASSERT_TRUE(store.kept_stamps().has());
  LogCapture log;
  refresh();
  EXPECT_EQ(date_of("b.txt"), old_date);
  EXPECT_TRUE(log.contains("Sync complete: 1 changes, 2 total files/folders")) << log.text();
}

}  // namespace
}  // namespace norrith::testing
