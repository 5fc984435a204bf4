// The account indexer over real trees: order, change detection, stale
// removal, skip rules, names and the index database's own rules.
#include "index/db.h"
#include "index/indexer.h"
#include "support/account_fixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace norrith::testing {
namespace {

using Paths = std::vector<std::string>;

// The tests on this class start from four entries, two folders and two files, so the counts they
// expect build on 4. The tests on AccountFixture itself start without these entries and write
// their own.
class IndexerTest : public AccountFixture {
 protected:
  IndexerTest() {
    // Inside the storage root, the index would add a "private" folder to the paths and shift each
    // expected count.
    config.set("indexdir", "idx");  // outside the storage root: only the tree's own entries
    make_dir("Docs/Sub");
    write("Docs/report.docx", "not really a document");
    write("notes.txt", "hello");
    // Set last, because making entries inside Docs moves the folder's own time. A fixed time also
    // gives a known date: 1700000000 is 2023-11-14T22:13:20 in UTC.
    set_mtime("Docs", 1700000000);
  }
};

TEST_F(IndexerTest, WritesFoldersBeforeFilesDepthFirstThenNothing) {
  LogCapture log;
  refresh();
  // The paths are compared unsorted, so the order in which rows were written is part of the check:
  // Docs/Sub comes before its sibling report.docx, and the whole of Docs before notes.txt.
  EXPECT_EQ(paths(), (Paths{"Docs", "Docs/Sub", "Docs/report.docx", "notes.txt"}));
  auto rows = this->rows();
  EXPECT_EQ(rows[0].is_directory, 1);
  EXPECT_EQ(rows[0].extension, "");
  EXPECT_EQ(rows[0].size, 0);
  EXPECT_EQ(rows[0].date_modified, "2023-11-14T22:13:20");
  EXPECT_EQ(rows[0].acl, "[]");
  EXPECT_EQ(rows[0].locks, "[]");
  EXPECT_EQ(rows[2].extension, "docx");
  // The size is the byte length of the text the constructor wrote, "not really a document", which
  // is 21.
  EXPECT_EQ(rows[2].size, 21);
  EXPECT_EQ(rows[2].parent_path, "Docs");
  EXPECT_EQ(rows[3].parent_path, "");
  EXPECT_TRUE(log.contains("INFO Syncing files for alice, db=" + account_directory + "/idx/files.db\n"));
  EXPECT_TRUE(log.contains("INFO Sync complete: 4 changes, 4 total files/folders\n"));

  LogCapture again;
  refresh();
  EXPECT_TRUE(again.contains("INFO Sync complete: 0 changes, 4 total files/folders\n"));
  EXPECT_FALSE(again.contains("stale"));
}

TEST_F(IndexerTest, RemovesStaleFilesAndSubtrees) {
  refresh();
  remove("notes.txt");
  LogCapture one;
  refresh();
  EXPECT_TRUE(one.contains("INFO Removed 1 stale entries\n"));
  EXPECT_EQ(paths(), (Paths{"Docs", "Docs/Sub", "Docs/report.docx"}));

  // Removing one folder must clear its whole subtree from the index: Docs, Docs/Sub and
  // Docs/report.docx make the 3 stale rows. With notes.txt already gone, the total falls to 0.
  remove("Docs");
  LogCapture three;
  refresh();
  EXPECT_TRUE(three.contains("INFO Removed 3 stale entries\n"));
  EXPECT_TRUE(three.contains("Sync complete: 3 changes, 0 total files/folders"));
  EXPECT_TRUE(paths().empty());
}

TEST_F(IndexerTest, RewritesAChangedFolderAndKeepsItsUnchangedFiles) {
  refresh();
  auto before = rows();
  write("Docs/new.txt", "new");
  // The new time makes the folder itself count as changed, so the refresh reports 2 changes: Docs
  // and Docs/new.txt. The other three entries keep their rows.
  set_mtime("Docs", 1700000100);
  LogCapture log;
  refresh();
  EXPECT_TRUE(log.contains("Sync complete: 2 changes, 5 total files/folders"));
  Paths stored = paths();
  EXPECT_EQ(stored.size(), 5u);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "Docs"), 1);
  // A rewritten entry loses its old row and gets a new one at the end. Docs leaves position 0, so
  // Docs/Sub moves up to 0 and report.docx from 2 to 1. Had the unchanged file been rewritten too,
  // it would stand further back.
  EXPECT_EQ(rows()[1].path, "Docs/report.docx");  // untouched: still before the rewritten folder
}

TEST_F(IndexerTest, ASidecarChangeRewritesItsEntryOnly) {
  refresh();
  write("Docs/report.docx.meta",
        "<meta accessPwd><ACL><subKey key=\"bob\">rw</subKey></ACL><key> k1 </key></meta>");
  // Creating the sidecar moved the time of Docs. Putting it back leaves the sidecar as the only
  // difference, so the single change counted can only be report.docx, whose own bytes and time are
  // untouched.
  set_mtime("Docs", 1700000000);
  LogCapture log;
  refresh();
  EXPECT_TRUE(log.contains("Sync complete: 1 changes, 4 total files/folders"));
  Paths stored = paths();
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "Docs/report.docx.meta"), 0);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "Docs/report.docx"), 1);
}

TEST_F(IndexerTest, SkipsReservedNamesAndFolders) {
  for (const char* path : {"$Recycle/a.txt", "pubcal/a.txt", "profile.vcf", "private/index/a.txt",
                           "private/IM/a.txt", "private/logs/a.txt", "x.meta", "$tmp.txt"}) {
    write(path);
  }
  // Near misses of the skipped names, which must be indexed: a skipped folder matches only as a
  // whole component and in its exact case, so "private/index" does not cover "private/indexes",
  // nor "private/IM" cover "Private/IM" or "private/IMAGES".
  for (const char* path : {"private/indexes/a.txt", "Private/IM/a.txt", "private/IMAGES/a.txt"}) write(path);
  refresh();
  Paths stored = paths();
  std::sort(stored.begin(), stored.end());
  // The folder "private" has a row of its own although some of its subfolders are skipped. Sorting
  // is by byte, which puts capitals before small letters.
  EXPECT_EQ(stored, (Paths{"Docs", "Docs/Sub", "Docs/report.docx", "Private", "Private/IM", "Private/IM/a.txt",
                           "notes.txt", "private", "private/IMAGES", "private/IMAGES/a.txt", "private/indexes",
                           "private/indexes/a.txt"}));
}

// Names on disk may be in the modified UTF-7 of IMAP folder names: "&APw-" holds the UTF-16 unit
// 00FC, which is ü, and "&-" stands for a plain "&". A run that does not decode, such as "&Jjo!-"
// with its "!", keeps the name as it is.
TEST_F(IndexerTest, DecodesNamesOneComponentAtATime) {
  write("Entw&APw-rfe/Plan.txt");
  write("Bad&Jjo!-/R&-D.txt");
  // An encoded run spanning a "/" must not create a path under a missing folder.
  write("a&AOQ/-b.txt");
  refresh();
  Paths stored = paths();
  for (const char* expected : {"Entw\xC3\xBCrfe", "Entw\xC3\xBCrfe/Plan.txt", "Bad&Jjo!-", "Bad&Jjo!-/R&D.txt",
                               "a&AOQ", "a&AOQ/-b.txt"}) {
    EXPECT_EQ(std::count(stored.begin(), stored.end(), expected), 1) << expected;
  }
  // The parent path must be in decoded form too, or it would not match the path stored for the
  // folder.
  for (const StoredRow& row : rows()) {
    if (row.path == "Entw\xC3\xBCrfe/Plan.txt") {
      EXPECT_EQ(row.parent_path, "Entw\xC3\xBCrfe");
    }
  }
}

// The extension is what follows the last dot, in lower case, beyond ASCII as well (Ü gives ü). A
// name without a dot gives the whole name, so README becomes "readme", while a trailing dot gives
// an empty extension.
TEST_F(IndexerTest, DerivesExtensions) {
  struct Case {
    const char* name;
    const char* extension;
  } cases[] = {{"README", "readme"},    {"Photo.JPG", "jpg"}, {"Data.CSV", "csv"},   {"archive.tar.gz", "gz"},
               {".profile", "profile"}, {"notes.", ""},       {"\xC3\x84.\xC3\x9C", "\xC3\xBC"}};
  for (const Case& c : cases) write(std::string("ext/") + c.name);
  refresh();
  for (const Case& c : cases) {
    // Without this flag a file missing from the index would pass, since the comparison in the loop
    // would never run.
    bool found = false;
    for (const StoredRow& row : rows()) {
      if (row.path != std::string("ext/") + c.name) continue;
      found = true;
      EXPECT_EQ(row.extension, c.extension) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST_F(IndexerTest, HandlesQuotesBackslashesAndLinkCycles) {
  write("it's.txt");
  write("back\\slash\\name.txt");
  // The target is resolved from the link's own folder, so "../Docs" leads back to Docs and
  // following it would never end. The link is indexed as an entry, but nothing below it is.
  ASSERT_EQ(::symlink("../Docs", storage("Docs/loop").c_str()), 0);
  set_mtime("Docs", 1700000000);
  refresh();
  Paths stored = paths();
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "it's.txt"), 1);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "Docs/loop"), 1);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "Docs/loop/Sub"), 0);
  for (const StoredRow& row : rows()) {
    // A backslash is an ordinary character in a name here, not a separator, so this file lies in
    // the root and its parent is empty.
    if (row.path == "back\\slash\\name.txt") {
      EXPECT_EQ(row.parent_path, "");
    }
  }
  remove("it's.txt");
  remove("Docs/loop");
  set_mtime("Docs", 1700000000);
  LogCapture log;
  refresh();
  EXPECT_TRUE(log.contains("Removed 2 stale entries"));
}

TEST_F(AccountFixture, DoesNothingWithoutStorage) {
  tree.remove("Accounts/alice.macnt/account.web");
  LogCapture log;
  refresh();
  EXPECT_EQ(log.text(), "");
  // Opening the index would create its folders, and with them the storage that is missing, so the
  // refresh must stop before that.
  EXPECT_FALSE(std::filesystem::exists(account_directory + "/account.web/private/index/files.db"));
}

TEST_F(AccountFixture, CreatesTheDefaultIndexInsideTheStorageAndSkipsIt) {
  write("a.txt");
  refresh();
  EXPECT_EQ(database_path(), account_directory + "/account.web/private/index/files.db");
  // "private" is there because the index is created before the tree is read. The folder gets a
  // row, but the index directory inside it does not.
  EXPECT_EQ(paths(), (Paths{"private", "a.txt"}));
  LogCapture log;
  refresh();
  EXPECT_TRUE(log.contains("Sync complete: 0 changes, 2 total files/folders"));
}

TEST_F(AccountFixture, SkipsAnIndexDirectoryPlacedElsewhereInTheStorage) {
  config.set("indexdir", "account.web/Index Data");
  write("a.txt");
  refresh();
  // The second refresh walks a tree in which the index files exist from the start, and they must
  // still stay out.
  refresh();
  EXPECT_EQ(paths(), (Paths{"a.txt"}));
}

// An index of an earlier version (no `locks` column) is migrated with the
// line administrators' log watchers know; any other schema is rebuilt with
// its own line. Either way the refresh writes every entry anew.
TEST_F(AccountFixture, RebuildsAnIndexOfAnotherSchemaNamingWhy) {
  config.set("indexdir", "idx");
  const std::string path = database_path();
  struct Case {
    const char* schema;
    std::string line;
  } cases[] = {
      {"CREATE VIRTUAL TABLE files USING fts5(path, name); INSERT INTO files VALUES('old','old');",
       "INFO [DB] migrating " + path + ": dropping files (no locks column)\n"},
      {"CREATE TABLE notes(x); INSERT INTO notes VALUES(1);",
       "INFO [DB] rebuilding " + path + ": its schema is not this helper's\n"},
  };
  write("a.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    // The whole directory goes, so that no log or other companion file of the previous case meets
    // the new database.
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    // SQLite does not create missing folders, so the file is laid down first; it accepts an empty
    // file as an empty database.
    TempTree::write_absolute(path, "");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, c.schema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    LogCapture log;
    refresh();
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    EXPECT_EQ(paths(), (Paths{"a.txt"}));
    EXPECT_TRUE(log.contains("Sync complete: 1 changes, 1 total files/folders"));
  }
}

TEST_F(AccountFixture, KeepsOneRowPerPathWhateverTheWriteOrder) {
  config.set("indexdir", "idx");
  write("a.txt");
  refresh();
  // Another writer (the live watcher) stores the path after a refresh loaded
  // its stamps; the refresh's own write must replace that row, not add one.
  AccountIndex index = open_account_db(config, account_directory, IndexOpening::Prepare);
  // The writer is given the raw connection that index owns, so index is declared first and
  // outlives it.
  IndexWriter writer = make_index_writer(index.db.get());
  FileEntry entry;
  entry.path = "b.txt";
  entry.name = "b.txt";
  write_entry(writer, entry, "");
  // An FTS5 table cannot declare a unique path, so a second plain insert would leave two rows.
  // Keeping one is up to write_entry.
  write_entry(writer, entry, "");
  write("b.txt");
  refresh();
  Paths stored = paths();
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "b.txt"), 1);
  remove_entry(writer, "b.txt");
  // b.txt is still on disk; paths() reads the index, where only the row was removed.
  EXPECT_EQ(paths(), (Paths{"a.txt"}));
}

TEST_F(AccountFixture, WritesEntriesWithoutNullsAndWithTypedColumns) {
  config.set("indexdir", "idx");
  write("a.txt", "12345");
  refresh();
  sqlite3* db = nullptr;
  sqlite3_open(database_path().c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM files", -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  for (int column = 0; column < 12; ++column) {
    // Columns 3 and 4 are is_directory and size. The others must be text even when they have
    // nothing to say, as an empty string and not NULL.
    int expected = column == 3 || column == 4 ? SQLITE_INTEGER : SQLITE_TEXT;
    EXPECT_EQ(sqlite3_column_type(statement, column), expected) << column;
  }
  sqlite3_finalize(statement);
  char* mode = nullptr;
  sqlite3_stmt* pragma = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &pragma, nullptr);
  ASSERT_EQ(sqlite3_step(pragma), SQLITE_ROW);
  mode = reinterpret_cast<char*>(const_cast<unsigned char*>(sqlite3_column_text(pragma, 0)));
  // Write-ahead logging is recorded in the database file, so this new connection sees the mode the
  // index was given. The text belongs to the statement and must be read before it is finalized.
  EXPECT_STREQ(mode, "wal");
  sqlite3_finalize(pragma);
  sqlite3_close(db);
}

}  // namespace
}  // namespace norrith::testing

namespace norrith::testing {
namespace {

// A damaged index is moved aside and rebuilt by the same refresh.
TEST_F(AccountFixture, RebuildsADamagedIndex) {
  config.set("indexdir", "idx");
  // Enough rows to spread the database over many pages, so that cutting or blanking part of it
  // destroys real content.
  for (int i = 0; i < 300; ++i) write("f" + std::to_string(i) + ".txt");
  refresh();
  store.let_go_kept();  // its connection folds the log into the file as it closes
  std::string path = database_path();
  std::string sound = read_file(path);
  ASSERT_GT(sound.size(), 8192u);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", std::string(4096, '\x5a')},
      {"text file", "this is not a database\n"},
      {"truncated", sound.substr(0, sound.size() / 2)},
      {"torn pages", sound.substr(0, 4096) + std::string(sound.size() - 4096, '\x00')},
  };
  for (const Case& c : cases) {
    store.let_go_kept();  // the damage comes to a file at rest
    // A log left beside the file could be replayed over the planted bytes and hide the damage.
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    TempTree::write_absolute(path, c.bytes);
    LogCapture log;
    refresh();
    EXPECT_EQ(paths().size(), 300u) << c.name;
    EXPECT_TRUE(log.contains("ERROR [DB] " + path + " is damaged (")) << c.name << log.text();
    EXPECT_TRUE(std::filesystem::exists(path + ".corrupt")) << c.name;
    LogCapture quiet;
    // The rebuilt index must hold on its own: the next refresh reports no error and finds all 300
    // files unchanged.
    refresh();
    EXPECT_FALSE(quiet.contains("ERROR")) << c.name;
    EXPECT_TRUE(quiet.contains("Sync complete: 0 changes, 300 total files/folders")) << c.name;
  }
}

}  // namespace
}  // namespace norrith::testing
