// Changes applied a window at a time on a kept connection: a window lands
// exactly as its changes applied one by one did, a failed transaction leaves
// nothing half-written and every path of it marked for repair, and the kept
// connection neither blocks another writer nor outlives its use.
#include "watcher/apply.h"

#include "support/account_fixture.h"
#include "watcher/unwritten_changes.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace norrith::testing {
namespace {

using Paths = std::vector<std::string>;

const char* const kSidecar = "<meta><ACL><subKey key=\"bob\">read</subKey></ACL></meta>";

// What applying a window left behind: the rows and what is to be published.
struct Outcome {
  std::vector<std::string> rows;  // every stored field but the creation time, by path
  std::map<std::string, std::string> upserts;
  std::set<std::string> deletes;
  bool rescan = false;

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  for (const std::string& row : outcome.rows) *out << "\n  row " << row;
  for (const auto& [path, object] : outcome.upserts) *out << "\n  upsert " << object;
  for (const std::string& path : outcome.deletes) *out << "\n  delete " << path;
  *out << "\n  rescan " << outcome.rescan;
}

// A raw connection of another writer (another process's refresh), without a busy timeout.
struct OtherConnection {
  explicit OtherConnection(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  }
  ~OtherConnection() { sqlite3_close(db); }
  int run(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  sqlite3* db = nullptr;
};

class ApplyWindowTest : public AccountFixture {
 protected:
  ApplyWindowTest() {
    config.set("indexdir", "idx");  // beside the storage: the tree holds only what a case made
    lookup = {{storage(), account}};
  }

  PendingChanges& changes() { return pending.accounts[account]; }
  std::string index_folder() const { return account_directory + "/idx"; }

  Paths absolute(const Paths& relatives) const {
    Paths result;
    for (const std::string& relative : relatives) result.push_back(storage(relative));
    return result;
  }

  Paths apply_window(const Paths& relatives) {
    return apply_changes(config, absolute(relatives), lookup, pending, connections);
  }

  // Every entry gets the same modification time, so that two runs of a case
  // store the same values.
  void settle_times() const {
    for (const auto& entry : fs::recursive_directory_iterator(storage())) {
      if (!entry.is_symlink()) set_mtime(fs::relative(entry.path(), storage()).string(), 1700000000);
    }
  }

  Outcome outcome() {
    Outcome result;
    for (const StoredRow& row : rows()) {
      result.rows.push_back(row.path + "|" + row.name + "|" + row.extension + "|" + std::to_string(row.is_directory) +
                            "|" + std::to_string(row.size) + "|" + row.date_modified + "|" + row.content_keywords +
                            "|" + row.acl + "|" + row.access_key + "|" + row.locks + "|" + row.parent_path);
    }
    std::ranges::sort(result.rows);
    for (const auto& [path, object] : changes().upserts) {
      Json shown = object;
      if (shown.is_object()) shown.erase("date_created");  // the file system's birth time
      result.upserts[path] = shown.dump();
    }
    result.deletes = {changes().deletes.begin(), changes().deletes.end()};
    result.rescan = changes().rescan;
    return result;
  }

  std::vector<WatchRoot> lookup;
  PendingMap pending;
  KeptConnections connections;
};

// One window of changes to one account, made on disk after the account was indexed.
struct WindowCase {
  const char* name;
  Paths before;                        // files indexed first
  std::function<void()> change;  // what happened on disk
  Paths window;                        // the changed paths, in the order reported
};

class WindowEquivalenceTest : public ApplyWindowTest {
 protected:
  // The case from its start: the tree as before, indexed, changed on disk.
  void set_up(const WindowCase& c) {
    tree.remove("Accounts/alice.macnt");
    make_dir("");
    for (const std::string& path : c.before) write(path, "before " + path);
    settle_times();
    refresh();
    c.change();
    settle_times();
    pending.accounts.clear();
  }
};

TEST_F(WindowEquivalenceTest, AWindowLandsExactlyAsItsChangesAppliedOneByOne) {
  const WindowCase cases[] = {
      {"creates, changes, deletes, a rename and a sidecar in one folder",
       {"Docs/keep.txt", "Docs/change.txt", "Docs/gone.txt", "Docs/old.txt"},
       [this] {
         write("Docs/new.txt", "brand new words");
         write("Docs/change.txt", "changed and longer words");
         remove("Docs/gone.txt");
         fs::rename(storage("Docs/old.txt"), storage("Docs/renamed.txt"));
         write("Docs/keep.txt.meta", kSidecar);
       },
       {"Docs/new.txt", "Docs/change.txt", "Docs/gone.txt", "Docs/old.txt", "Docs/renamed.txt",
        "Docs/keep.txt.meta"}},
      {"a path reported twice (windows that queued up together)",
       {"Docs/keep.txt"},
       [this] { write("Docs/again.txt", "again"); },
       {"Docs/again.txt", "Docs/keep.txt", "Docs/again.txt"}},
      {"a folder removed after the files in it: nothing left unreported",
       {"Old/a.txt", "Old/b.txt", "Docs/keep.txt"},
       [this] { remove("Old"); },
       {"Old/a.txt", "Old/b.txt", "Old"}},
      {"a folder removed before the files in it: entries below it go unreported",
       {"Old/a.txt", "Old/b.txt"},
       [this] { remove("Old"); },
       {"Old", "Old/a.txt", "Old/b.txt"}},
      {"a folder renamed in the root, with its contents",
       {"Docs/a.txt", "Docs/Sub/b.txt"},
       [this] { fs::rename(storage("Docs"), storage("Moved")); },
       {"Docs", "Moved"}},
      {"a new folder in the root reported before and after its files",
       {"Docs/a.txt"},
       [this] {
         write("New/a.txt", "a");
         write("New/b.txt", "b");
       },
       {"New", "New/a.txt", "New/b.txt", "New"}},
      {"a file replaced by a folder and a folder by a file",
       {"Docs/x", "Docs/F/y.txt"},
       [this] {
         remove("Docs/x");
         write("Docs/x/inner.txt", "inner");
         remove("Docs/F");
         write("Docs/F", "now a file");
       },
       {"Docs/x", "Docs/x/inner.txt", "Docs/F/y.txt", "Docs/F"}},
  };
  for (const WindowCase& c : cases) {
    set_up(c);
    for (const std::string& path : c.window) apply_one(config, storage(path), lookup, pending);
    const Outcome one_by_one = outcome();

    set_up(c);
    EXPECT_EQ(apply_window(c.window), Paths{}) << c.name;
    EXPECT_EQ(outcome(), one_by_one) << c.name;
  }
}

TEST_F(ApplyWindowTest, ChangesOfSeveralAccountsInOneWindowLandInTheirOwnIndexes) {
  const std::string bob_storage = tree.path("Accounts/bob.macnt/account.web");
  tree.make_dir("Accounts/bob.macnt/account.web");
  lookup = {{storage(), account}, {bob_storage, "bob"}};
  write("a1.txt");
  write("a2.txt");
  TempTree::write_absolute(bob_storage + "/b1.txt", "b");
  EXPECT_EQ(apply_changes(config, {storage("a1.txt"), bob_storage + "/b1.txt", storage("a2.txt")}, lookup, pending,
                          connections),
            Paths{});
  EXPECT_EQ(paths(), (Paths{"a1.txt", "a2.txt"}));
  EXPECT_EQ(pending.accounts["bob"].upserts.count("b1.txt"), 1u);
  EXPECT_EQ(pending.accounts["bob"].upserts["b1.txt"]["path"], "b1.txt");  // read back from bob's own index
  EXPECT_EQ(changes().upserts.size(), 2u);
}

// A statement of the window's transaction fails at one path.
void refuse_stamp_of(const std::string& database, const std::string& path) {
  OtherConnection other(database);
  const std::string trigger = "CREATE TRIGGER refuse BEFORE INSERT ON file_stamps WHEN NEW.path = '" + path +
                              "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  ASSERT_EQ(other.run(trigger.c_str()), SQLITE_OK);
}

TEST_F(ApplyWindowTest, AFailedTransactionWritesNothingAndMarksEveryPathForRepairAndRetry) {
  write("Docs/b.txt", "indexed before");
  set_mtime("Docs", 1700000000);  // the changes below give the folder a new time
  refresh();
  const std::vector<std::string> indexed_before = paths();
  write("Docs/a.txt");
  remove("Docs/b.txt");
  write("Docs/c.txt");
  write("Docs/d.txt");
  refuse_stamp_of(database_path(), "Docs/c.txt");
  const Paths window = {"Docs/a.txt", "Docs/b.txt", "Docs/c.txt", "Docs/d.txt"};

  LogCapture log;
  UnwrittenChanges unwritten;
  unwritten.apply(config, absolute(window), lookup, pending, connections);

  EXPECT_EQ(paths(), indexed_before);  // not even the changes before the failing one
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(unwritten.size(), window.size());
  for (const std::string& path : window) {
    // SQLite's own reason, not what is left after the rollback.
    EXPECT_TRUE(log.contains("WARN [Watcher] apply_one alice/" + path + ": not written: refused\n")) << log.text();
  }
  std::vector<std::string> marks = connections.repair_marks().take(account);
  EXPECT_EQ(marks, window);

  // Once the index takes writes again, the retry writes and publishes them all.
  OtherConnection(database_path()).run("DROP TRIGGER refuse;");
  unwritten.retry_due(config, lookup, pending, connections, UnwrittenChanges::Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(unwritten.size(), 0u);
  // The folder, whose time changed, rewritten after its changes.
  EXPECT_EQ(paths(), (Paths{"Docs/a.txt", "Docs/c.txt", "Docs/d.txt", "Docs"}));
  EXPECT_EQ(changes().upserts.size(), 4u);
  EXPECT_EQ(changes().deletes, (std::unordered_set<std::string>{"Docs/b.txt"}));
}

// A window larger than one transaction: the chunks before the failing one
// are written and published whole, the failing chunk not at all.
TEST_F(ApplyWindowTest, AFailingChunkOfALargeWindowLeavesTheCommittedChunksPublished) {
  refresh();
  Paths window;
  for (std::size_t i = 0; i < kChunkChanges + 5; ++i) {
    window.push_back("many/f" + std::to_string(i) + ".txt");
    write(window.back());
  }
  refuse_stamp_of(database_path(), window.back());

  const Paths not_written = apply_window(window);

  std::set<std::string> failed;
  for (const std::string& path : not_written) failed.insert(path.substr(storage().size() + 1));
  EXPECT_TRUE(failed.count(window.back()));
  EXPECT_LE(failed.size(), kChunkChanges);
  EXPECT_LT(failed.size(), window.size());
  const Paths stored = paths();
  const std::set<std::string> in_index(stored.begin(), stored.end());
  std::vector<std::string> marks = connections.repair_marks().take(account);
  const std::set<std::string> marked(marks.begin(), marks.end());
  for (std::size_t i = 0; i < window.size(); ++i) {
    const std::string& path = window[i];
    const bool written = !failed.count(path);
    EXPECT_EQ(in_index.count(path), written ? 1u : 0u) << path;
    EXPECT_EQ(changes().upserts.count(path), written ? 1u : 0u) << path;
    EXPECT_EQ(marked.count(path), written ? 0u : 1u) << path;
    // The failed paths are the window's tail: one chunk.
    if (i > 0 && failed.count(window[i - 1])) {
      EXPECT_FALSE(written) << path;
    }
  }
}

// Another writer holds the lock past the busy timeout through a window of
// several chunks: none of it is written, every path is kept for a retry
// that writes them all once the lock is free.
TEST_F(ApplyWindowTest, AWindowFindingTheIndexLockedIsKeptWholeForALaterAttempt) {
  refresh();
  Paths window;
  for (std::size_t i = 0; i < kChunkChanges + 5; ++i) {
    window.push_back("many/f" + std::to_string(i) + ".txt");
    write(window.back());
  }
  UnwrittenChanges unwritten;
  LogCapture log;
  {
    OtherConnection holder(database_path());
    ASSERT_EQ(holder.run("BEGIN IMMEDIATE; DELETE FROM file_stamps WHERE path = 'none';"), SQLITE_OK);
    unwritten.apply(config, absolute(window), lookup, pending, connections);
    holder.run("COMMIT;");
  }
  EXPECT_EQ(unwritten.size(), window.size());
  EXPECT_TRUE(paths().empty());
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(connections.repair_marks().take(account).size(), window.size());
  EXPECT_TRUE(log.contains("WARN [Watcher] apply_one alice/" + window.back() + ": not written: database is locked\n"))
      << log.text().substr(0, 400);

  unwritten.retry_due(config, lookup, pending, connections, UnwrittenChanges::Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(unwritten.size(), 0u);
  EXPECT_EQ(paths().size(), window.size() + 1);  // and their folder
  EXPECT_EQ(changes().upserts.size(), window.size() + 1);
}

// A request's first indexing has made the database file and holds the write
// lock while it makes the schema: the watcher waits for that writer instead
// of keeping a connection whose statements never prepared, and its later
// windows write too.
TEST_F(ApplyWindowTest, AnIndexWhoseSchemaIsStillBeingMadeIsWaitedForNotKeptBroken) {
  fs::create_directories(index_folder());
  { std::ofstream(database_path()).flush(); }
  fs::permissions(database_path(), fs::perms::owner_read | fs::perms::owner_write);
  write("Docs/a.txt");
  write("Docs/b.txt");
  LogCapture log;
  {
    OtherConnection first_indexing(database_path());
    ASSERT_EQ(first_indexing.run("PRAGMA journal_mode=WAL; BEGIN IMMEDIATE; CREATE TABLE pending(x);"), SQLITE_OK);
    std::thread finish([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      first_indexing.run("ROLLBACK;");
    });
    const Paths not_written = apply_window({"Docs/a.txt"});
    finish.join();
    EXPECT_EQ(not_written, Paths{});
  }
  EXPECT_EQ(apply_window({"Docs/b.txt"}), Paths{});

  EXPECT_EQ(paths(), (Paths{"Docs/a.txt", "Docs", "Docs/b.txt"}));  // the folder with the first change
  EXPECT_EQ(changes().upserts.size(), 3u);
  EXPECT_TRUE(connections.repair_marks().take(account).empty());
  EXPECT_FALSE(log.contains("not written")) << log.text();
}

// The end of the process waits for the watch thread only so long: the
// connections and marks the store handed it stay valid after the store.
TEST_F(ApplyWindowTest, TheStoresWatchConnectionsOutliveTheStore) {
  std::shared_ptr<KeptConnections> handed;
  {
    IndexStore owner;
    handed = owner.watch_connections();
  }
  write("a.txt");
  EXPECT_EQ(apply_changes(config, {storage("a.txt")}, lookup, pending, *handed), Paths{});
  EXPECT_TRUE(handed->holds(account_directory));
  handed->repair_marks().mark(account, "a.txt");
  EXPECT_EQ(handed->repair_marks().take(account), Paths{"a.txt"});
  handed->close_all();
  EXPECT_EQ(paths(), Paths{"a.txt"});
}

TEST_F(ApplyWindowTest, TheKeptConnectionLetsAnotherWriterInBetweenAndClosesWhenIdle) {
  write("a.txt");
  refresh();
  write("b.txt");
  EXPECT_EQ(apply_window({"b.txt"}), Paths{});
  ASSERT_TRUE(connections.holds(account_directory));

  {
    // Between windows the kept connection holds neither the write lock nor
    // a snapshot of the log: another writer gets in at once and a full
    // checkpoint finds no reader.
    OtherConnection other(database_path());
    EXPECT_EQ(other.run("BEGIN IMMEDIATE; DELETE FROM file_stamps WHERE path = 'none'; COMMIT;"), SQLITE_OK)
        << sqlite3_errmsg(other.db);
    int log_frames = -1;
    int copied = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(other.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied),
              SQLITE_OK);
  }
  // A refresh in between, then the next window on the same connection: it
  // sees what the refresh wrote.
  write("c.txt");
  refresh();
  remove("c.txt");
  write("d.txt");
  EXPECT_EQ(apply_window({"c.txt", "d.txt"}), Paths{});
  EXPECT_EQ(paths(), (Paths{"a.txt", "b.txt", "d.txt"}));
  EXPECT_EQ(changes().deletes, (std::unordered_set<std::string>{"c.txt"}));
  EXPECT_TRUE(fs::exists(database_path() + "-wal"));

  const auto now = KeptConnections::Clock::now();
  connections.close_idle(now);
  EXPECT_TRUE(connections.holds(account_directory));  // just used
  connections.close_idle(now + kKeptIdle);
  EXPECT_FALSE(connections.holds(account_directory));
  store.let_go_kept();  // the refresh's connection, let go once requests stop
  // The last connection folded the log into the database on closing.
  EXPECT_FALSE(fs::exists(database_path() + "-wal"));
  EXPECT_EQ(paths(), (Paths{"a.txt", "b.txt", "d.txt"}));
}

// Windows keep coming on one connection: the write-ahead log is folded into
// the database as it goes instead of growing with everything written.
TEST_F(ApplyWindowTest, TheLogStaysBoundedWhileTheConnectionIsKept) {
  constexpr int kWindows = 30;
  constexpr int kFilesPerWindow = 100;
  refresh();
  std::uintmax_t largest_log = 0;
  for (int w = 0; w < kWindows; ++w) {
    Paths window;
    for (int i = 0; i < kFilesPerWindow; ++i) {
      window.push_back("w" + std::to_string(w) + "/file-" + std::to_string(i) + ".txt");
      std::string words;  // distinct words, so that the full-text index grows with every file
      for (int k = 0; k < 150; ++k) {
        words += "w" + std::to_string(w) + "f" + std::to_string(i) + "k" + std::to_string(k) + " ";
      }
      write(window.back(), words);
    }
    ASSERT_EQ(apply_window(window), Paths{});
    largest_log = std::max(largest_log, fs::file_size(database_path() + "-wal"));
  }
  ASSERT_TRUE(connections.holds(account_directory));
  EXPECT_EQ(paths().size(), static_cast<std::size_t>(kWindows * (kFilesPerWindow + 1)));  // each window's folder too
  // Everything written passed through the log; it held only the automatic
  // checkpoint's few hundred pages and a window on top at any time.
  const std::uintmax_t database_size = fs::file_size(database_path());
  EXPECT_GT(database_size, std::uintmax_t{8} << 20);
  EXPECT_LT(largest_log, database_size / 3);
}

// The database at the index's path is no longer the file the kept
// connection has open: the next window must not write into the old one.
TEST_F(ApplyWindowTest, AnIndexReplacedWhileKeptIsOpenedAnew) {
  struct Case {
    const char* name;
    std::function<void()> replace;
    Paths expected;
  } cases[] = {
      {"index folder deleted", [this] { fs::remove_all(index_folder()); }, {"next.txt"}},
      {"database moved aside and made anew by a refresh",
       [this] {
         fs::rename(database_path(), database_path() + ".corrupt");
         refresh();
       },
       {"first.txt", "next.txt"}},
  };
  for (const Case& c : cases) {
    tree.remove("Accounts/alice.macnt");
    make_dir("");
    write("first.txt");
    EXPECT_EQ(apply_window({"first.txt"}), Paths{}) << c.name;
    ASSERT_TRUE(connections.holds(account_directory)) << c.name;
    c.replace();
    write("next.txt");
    EXPECT_EQ(apply_window({"next.txt"}), Paths{}) << c.name;
    Paths stored = paths();
    std::ranges::sort(stored);
    EXPECT_EQ(stored, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace norrith::testing
