// The index kept sound against what others leave in it: schemas of other
// builds, rows and stamps that disagree, stamps pointing at another path's
// row, a database locked by someone else, and the modes of its files.
#include "index/db.h"
#include "index/indexer.h"
#include "support/account_fixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace norrith::testing {
namespace {

using Paths = std::vector<std::string>;

class IndexIntegrityTest : public AccountFixture {
 protected:
  IndexIntegrityTest() { config.set("indexdir", "idx"); }

  Paths sorted_paths() const {
    Paths stored = paths();
    std::sort(stored.begin(), stored.end());
    return stored;
  }
};

TEST_F(IndexIntegrityTest, RebuildsWhatIsNotExactlyItsOwnAndEndsWithOneRowPerPath) {
  struct Case {
    const char* name;
    std::function<void(IndexIntegrityTest&)> damage;
  } cases[] = {
      {"a files table with locks but no stamps (another build)",
       [](IndexIntegrityTest& t) {
         t.run_on_index("DROP TABLE file_stamps; DROP TABLE files;"
                "CREATE VIRTUAL TABLE files USING fts5(path, name, extension, is_directory, size, date_modified,"
                " date_created, acl, access_key, content_keywords, parent_path, locks);"
                "INSERT INTO files(path, name) VALUES('a.txt', 'a.txt'), ('b.txt', 'b.txt');");
       }},
      {"a row no stamp points at",
       [](IndexIntegrityTest& t) { t.run_on_index("DELETE FROM file_stamps WHERE path = 'a.txt';"); }},
      {"a stamp whose row is gone",
       [](IndexIntegrityTest& t) {
         t.run_on_index("DELETE FROM files WHERE rowid = (SELECT row_id FROM file_stamps WHERE path = 'a.txt');");
       }},
      {"an extra table of another program",
       [](IndexIntegrityTest& t) { t.run_on_index("CREATE TABLE other(x); INSERT INTO other VALUES(1);"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("a.txt");
    write("b.txt");
    refresh();
    c.damage(*this);
    LogCapture log;
    refresh();
    EXPECT_EQ(sorted_paths(), (Paths{"a.txt", "b.txt"}));
    EXPECT_TRUE(log.contains("Sync complete")) << log.text();
    // A second refresh finds nothing to do: rows and stamps agree again.
    LogCapture again;
    refresh();
    EXPECT_TRUE(again.contains("Sync complete: 0 changes, 2 total files/folders")) << again.text();
  }
}

TEST_F(IndexIntegrityTest, AStampPointingAtAnotherPathsRowNeverRemovesThatRow) {
  write("a.txt");
  write("b.txt");
  refresh();
  // b's stamp points at a's row (as a lost write once left it).
  run_on_index("UPDATE file_stamps SET row_id = (SELECT row_id FROM file_stamps WHERE path = 'a.txt') WHERE path = 'b.txt';");
  remove("b.txt");
  refresh();
  EXPECT_EQ(sorted_paths(), (Paths{"a.txt"}));

  // Written again through such a stamp: b's own row is replaced, a's stays.
  write("b.txt");
  refresh();
  run_on_index("UPDATE file_stamps SET row_id = (SELECT row_id FROM file_stamps WHERE path = 'a.txt') WHERE path = 'b.txt';");
  set_mtime("b.txt", 1000000000);
  refresh();
  EXPECT_EQ(sorted_paths(), (Paths{"a.txt", "b.txt"}));
}

TEST_F(IndexIntegrityTest, ALockedIndexIsLeftAloneAndReported) {
  write("a.txt");
  refresh();
  store.let_go_kept();  // as the request loop does when requests stop: no connection of ours is left
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(database_path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; DELETE FROM file_stamps WHERE 0;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  write("b.txt");
  LogCapture log;
  EXPECT_FALSE(store.refresh(config, account));  // waits out the busy timeout first
  sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_TRUE(log.contains("ERROR [DB] index of alice cannot be used: ")) << log.text();
  EXPECT_FALSE(log.contains("Sync complete")) << log.text();
  EXPECT_FALSE(log.contains("rebuilding")) << log.text();
  EXPECT_EQ(sorted_paths(), (Paths{"a.txt"}));
  refresh();
  EXPECT_EQ(sorted_paths(), (Paths{"a.txt", "b.txt"}));
}

TEST_F(IndexIntegrityTest, CreatesTheDatabaseAndItsCompanionsPrivate) {
  mode_t old_mask = ::umask(022);
  AccountIndex index = open_account_db(config, account_directory, IndexOpening::Prepare);
  ::umask(old_mask);
  ASSERT_TRUE(index.db) << index.error;
  FileEntry entry;
  entry.path = entry.name = "a.txt";
  IndexWriter writer = make_index_writer(index.db.get());
  ASSERT_TRUE(begin_write(index.db.get()));
  ASSERT_TRUE(write_entry(writer, entry, ""));
  ASSERT_TRUE(commit(index.db.get()));
  for (const char* name : {"", "-wal", "-shm"}) {
    struct stat info;
    ASSERT_EQ(::stat((database_path() + name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
  struct stat folder;
  ASSERT_EQ(::stat((account_directory + "/idx").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

TEST_F(IndexIntegrityTest, AFailedWriteTakesItsRowAndStampBackTogether) {
  write("a.txt");
  refresh();
  AccountIndex index = open_account_db(config, account_directory, IndexOpening::Prepare);
  ASSERT_TRUE(index.db);
  // The stamp write fails after the row went in (as on a full disk).
  run_on_index("CREATE TRIGGER refuse BEFORE INSERT ON file_stamps BEGIN SELECT RAISE(FAIL, 'full'); END;");
  IndexWriter writer = make_index_writer(index.db.get());
  FileEntry entry;
  entry.path = entry.name = "b.txt";
  ASSERT_TRUE(begin_write(index.db.get()));
  EXPECT_FALSE(write_entry(writer, entry, ""));
  rollback(index.db.get());
  run_on_index("DROP TRIGGER refuse;");
  EXPECT_EQ(sorted_paths(), (Paths{"a.txt"}));
  write("b.txt");
  refresh();
  EXPECT_EQ(sorted_paths(), (Paths{"a.txt", "b.txt"}));
}

}  // namespace
}  // namespace norrith::testing
