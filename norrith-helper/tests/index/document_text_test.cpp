// The words of whole documents in the index: written beside the keywords,
// set later for a stored entry, and an index of the previous version
// rebuilt beside itself while it answers.
#include "index/db.h"
#include "index/extract.h"
#include "index/indexer.h"
#include "index/keywords.h"
#include "support/account_fixture.h"
#include "watcher/apply.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <filesystem>
#include <set>

namespace norrith::testing {
namespace {

using Paths = std::set<std::string>;

// The previous version's tables, as it created them.
constexpr const char* kKeywordsOnlySchema =
    "CREATE VIRTUAL TABLE files USING fts5("
    "path, name, extension, is_directory UNINDEXED, size UNINDEXED, "
    "date_modified UNINDEXED, date_created UNINDEXED, acl UNINDEXED, access_key UNINDEXED, "
    "content_keywords, parent_path UNINDEXED, locks UNINDEXED, "
    "tokenize = 'unicode61 remove_diacritics 2');"
    "CREATE TABLE file_stamps(path TEXT PRIMARY KEY NOT NULL, "
    "date_modified TEXT NOT NULL, meta_modified TEXT NOT NULL, row_id INTEGER NOT NULL) "
    "WITHOUT ROWID;";

class DocumentTextTest : public AccountFixture {
 protected:
  DocumentTextTest() {
    config.set("indexdir", "idx");
    pdf = read_file(std::string(NORRITH_CORPUS_DIR) + "/license-gpl3.pdf");
    write("gpl.pdf", pdf);
    write("notes.txt", "harbour notes");
  }

  // The paths whose row matches the full-text query, read from the file at
  // the index's path as a search reads it.
  Paths matching(const std::string& query) const {
    Paths found;
    sqlite3* db = nullptr;
    sqlite3_open_v2(database_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT path FROM files WHERE files MATCH ?1;", -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, query.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        found.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return found;
  }

  bool has_text_column() const {
    sqlite3* db = nullptr;
    sqlite3_open_v2(database_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const bool has = has_document_text(db);
    sqlite3_close(db);
    return has;
  }

  std::string keywords_of(const std::string& path) const {
    for (const StoredRow& row : rows()) {
      if (row.path == path) return row.content_keywords;
    }
    return "<no row>";
  }

  std::string index_file(const std::string& name) const {
    return (std::filesystem::path(database_path()).parent_path() / name).string();
  }

  std::string pdf;
};

TEST_F(DocumentTextTest, WritesTheWordsPastTheKeywordsOnlyToTheTextColumn) {
  refresh();
  const std::string keywords = extract_keywords(extract_text(pdf, "pdf"));
  EXPECT_EQ(keywords_of("gpl.pdf"), keywords);
  EXPECT_EQ(matching("content_text: indemnification"), Paths{"gpl.pdf"});
  EXPECT_EQ(matching("content_keywords: indemnification"), Paths{});
  // The beginning's words are not stored twice.
  EXPECT_EQ(matching("content_text: preamble"), Paths{});
  EXPECT_EQ(matching("content_keywords: preamble"), Paths{"gpl.pdf"});
  // A text that is all keyword part adds nothing.
  EXPECT_EQ(matching("content_text: harbour"), Paths{});
}

// A searched word is what the tokenizer makes of it; words holding number
// characters (superscripts, fractions, numerals of other scripts) are found
// as the search asks for them.
TEST_F(DocumentTextTest, FindsWordsWithNumberCharacters) {
  write("numbers.txt", "Mooring x\xC2\xB2\xC2\xB3, a quarter \xC2\xBC, chapter \xE1\x8D\xA9\xE1\x8D\xAA\xE1\x8D\xAB");
  refresh();
  for (const char* word : {"x\xC2\xB2\xC2\xB3", "\xC2\xBC", "\xE1\x8D\xA9\xE1\x8D\xAA\xE1\x8D\xAB", "mooring"}) {
    EXPECT_EQ(matching(std::string("{content_keywords content_text}: \"") + word + "\"*"), Paths{"numbers.txt"})
        << word;
  }
}

TEST_F(DocumentTextTest, TheSettingBoundsTheWholeText) {
  config.set("max_document_text", "0");
  refresh();
  EXPECT_EQ(matching("indemnification"), Paths{});
  EXPECT_EQ(matching("preamble"), Paths{"gpl.pdf"});
  EXPECT_EQ(keywords_of("gpl.pdf"), extract_keywords(extract_text(pdf, "pdf")));
}

TEST_F(DocumentTextTest, SetsTheTextOfAStoredEntryOnly) {
  write("scan.pdf", "%PDF-1.4 no text layer");
  refresh();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database_path().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(set_document_text(db, "scan.pdf", "Harbour SURVEY of 1887, harbour"), TextWrite::Written);
  EXPECT_EQ(set_document_text(db, "missing.pdf", "survey"), TextWrite::NoRow);
  // Words the entry's keywords hold stay out of the text.
  EXPECT_EQ(set_document_text(db, "notes.txt", "harbour tide tables"), TextWrite::Written);
  sqlite3_close(db);
  EXPECT_EQ(matching("content_text: survey"), Paths{"scan.pdf"});
  EXPECT_EQ(matching("content_text: 1887"), Paths{"scan.pdf"});
  EXPECT_EQ(matching("content_text: tide"), Paths{"notes.txt"});
  EXPECT_EQ(matching("content_text: harbour"), Paths{"scan.pdf"});
  EXPECT_EQ(keywords_of("scan.pdf"), "");
  // Its stamp is the entry's: the next refresh leaves it, and the text, alone.
  LogCapture log;
  refresh();
  EXPECT_TRUE(log.contains("Sync complete: 0 changes, 3 total files/folders")) << log.text();
  EXPECT_EQ(matching("content_text: survey"), Paths{"scan.pdf"});
}

// The watcher writes rows through the same code: the whole text too, never
// announced; into an index of the previous version, the row without it.
TEST_F(DocumentTextTest, TheWatcherWritesTheWholeTextWhereTheIndexHasIt) {
  const std::vector<WatchRoot> lookup{{storage(), account}};
  PendingMap pending;
  apply_one(config, storage("gpl.pdf"), lookup, pending);
  EXPECT_EQ(matching("content_text: indemnification"), Paths{"gpl.pdf"});
  const Json& object = pending.accounts[account].upserts["gpl.pdf"];
  EXPECT_EQ(object["content_keywords"], extract_keywords(extract_text(pdf, "pdf")));
  EXPECT_FALSE(object.contains("content_text"));

  std::filesystem::remove_all(std::filesystem::path(database_path()).parent_path());
  std::filesystem::create_directories(std::filesystem::path(database_path()).parent_path());
  TempTree::write_absolute(database_path(), "");
  run_on_index(kKeywordsOnlySchema);
  PendingMap later;
  apply_one(config, storage("gpl.pdf"), lookup, later);
  EXPECT_FALSE(has_text_column());
  EXPECT_EQ(matching("content_keywords: preamble"), Paths{"gpl.pdf"});
  EXPECT_EQ(later.accounts[account].upserts.count("gpl.pdf"), 1u);
}

// An index of the previous version: it goes on answering, kept up to date
// as it is, while its successor is built beside it; the refresh after that
// puts the successor in its place. What a crash left of an earlier attempt
// is discarded.
TEST_F(DocumentTextTest, RebuildsAPreviousVersionIndexBesideItWhileItAnswers) {
  const std::string path = database_path();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  TempTree::write_absolute(path, "");
  run_on_index(kKeywordsOnlySchema);
  TempTree::write_absolute(index_file("files.db.rebuild"), "half written by a helper that crashed");
  TempTree::write_absolute(index_file("files.db.rebuild-wal"), "its log");

  {
    LogCapture log;
    refresh();
    EXPECT_TRUE(log.contains("INFO [DB] rebuilding " + path + ": its schema is not this helper's\n")) << log.text();
    EXPECT_TRUE(log.contains("Sync complete: 2 changes, 2 total files/folders")) << log.text();
    // What a search reads now is the old index, written as the old one.
    EXPECT_FALSE(has_text_column());
    EXPECT_EQ(matching("content_keywords: preamble"), Paths{"gpl.pdf"});
    EXPECT_EQ(matching("indemnification"), Paths{});
    wait_for_index_successors();
    EXPECT_TRUE(log.contains("INFO Indexing alice finished: 2 entries walked, 2 written in ")) << log.text();
  }
  EXPECT_FALSE(has_text_column());  // not until the next refresh
  EXPECT_FALSE(std::filesystem::exists(index_file("files.db.rebuild-wal")));

  LogCapture log;
  refresh();
  EXPECT_TRUE(log.contains("INFO [DB] rebuilt " + path + ": the new index is in use\n")) << log.text();
  EXPECT_TRUE(log.contains("Sync complete: 0 changes, 2 total files/folders")) << log.text();
  EXPECT_FALSE(log.contains("rebuilding"));
  EXPECT_TRUE(has_text_column());
  EXPECT_EQ(matching("{content_keywords content_text}: indemnification"), Paths{"gpl.pdf"});
  EXPECT_EQ(keywords_of("gpl.pdf"), extract_keywords(extract_text(pdf, "pdf")));
  EXPECT_FALSE(std::filesystem::exists(index_file("files.db.rebuild")));
}

}  // namespace
}  // namespace norrith::testing
