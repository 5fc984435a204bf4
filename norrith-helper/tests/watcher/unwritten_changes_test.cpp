// Changes the watcher could not write because another writer held the index:
// kept, written once the lock is free, and given up loudly otherwise.
#include "watcher/unwritten_changes.h"

#include "support/account_fixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace norrith::testing {
namespace {

class UnwrittenChangesTest : public AccountFixture {
 protected:
  UnwrittenChangesTest() {
    config.set("indexdir", "idx");
    refresh();  // the index exists
    lookup = {{storage(), account}};
  }
  // Another writer (a refresh of another process) holds the write lock for as
  // long as the holder lives.
  struct LockHolder {
    explicit LockHolder(const std::string& path) {
      sqlite3_open(path.c_str(), &db);
      sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM file_stamps WHERE 0;", nullptr,
                   nullptr, nullptr);
    }
    ~LockHolder() {
      sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
    sqlite3* db = nullptr;
  };
  bool published(const std::string& path) {
    std::lock_guard<std::mutex> lock(pending.mutex);
    return pending.accounts[account].upserts.count(path) > 0;
  }

  std::vector<WatchRoot> lookup;
  PendingMap pending;
  UnwrittenChanges unwritten;
  KeptConnections& connections = *store.watch_connections();  // marks for the store's refreshes
};

TEST_F(UnwrittenChangesTest, KeepsAChangeThatFoundTheIndexLockedAndWritesItLater) {
  write("a.txt");
  {
    LockHolder holder(database_path());
    unwritten.apply(config, {storage("a.txt")}, lookup, pending, connections);  // waits out the busy timeout
  }
  EXPECT_EQ(unwritten.size(), 1u);
  EXPECT_FALSE(published("a.txt"));
  EXPECT_TRUE(paths().empty());

  unwritten.retry_due(config, lookup, pending, connections, UnwrittenChanges::Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(unwritten.size(), 0u);
  EXPECT_TRUE(published("a.txt"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.txt"}));
}

TEST_F(UnwrittenChangesTest, AChangeGivenUpMarksTheAccountAndTheNextRefreshRepairsIt) {
  write("a.txt", "first");
  refresh();
  set_mtime("a.txt", 1000000000);
  refresh();
  // Rewritten keeping its time: only the watcher's event tells of it.
  write("a.txt", "second and longer");
  set_mtime("a.txt", 1000000000);
  LogCapture log;
  {
    LockHolder holder(database_path());
    unwritten.apply(config, {storage("a.txt")}, lookup, pending, connections);
    unwritten.give_up(lookup, pending);
  }
  EXPECT_TRUE(log.contains("ERROR [Watcher] change to alice/a.txt could not be written; the next refresh repairs it"))
      << log.text();
  EXPECT_TRUE(pending.accounts[account].rescan);
  refresh();
  std::vector<StoredRow> stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].size, static_cast<int64_t>(std::string("second and longer").size()));
}

}  // namespace
}  // namespace norrith::testing
