// Account fixture for index and command tests.
#include "support/account_fixture.h"

#include "index/db.h"
#include "index/indexer.h"

#include <sqlite3.h>

namespace norrith::testing {

// Points the configuration at the temporary tree and creates the account's storage folder, so a
// test can write files and refresh at once.
AccountFixture::AccountFixture() {
  config = default_config();
  config.set("basedir", tree.root());
  account_directory = tree.path("Accounts/alice.macnt");
  tree.make_dir("Accounts/alice.macnt/account.web");
}

// A destructor's body runs before the members are destroyed, so the store lets go while the
// temporary tree still exists.
AccountFixture::~AccountFixture() { store.let_go_kept(); }

// An empty path names the storage folder itself, without a trailing slash; "a/b" gives
// ".../account.web/a/b".
std::string AccountFixture::storage(const std::string& relative) const {
  return account_directory + "/account.web" + (relative.empty() ? "" : "/" + relative);
}

void AccountFixture::write(const std::string& relative, const std::string& content) const {
  TempTree::write_absolute(storage(relative), content);
}

void AccountFixture::make_dir(const std::string& relative) const {
  tree.make_dir("Accounts/alice.macnt/account.web/" + relative);
}

void AccountFixture::set_mtime(const std::string& relative, long seconds) const {
  tree.set_mtime("Accounts/alice.macnt/account.web/" + relative, seconds);
}

void AccountFixture::remove(const std::string& relative) const {
  tree.remove("Accounts/alice.macnt/account.web/" + relative);
}

void AccountFixture::refresh() { store.refresh(config, account); }

// Works on a connection of its own, apart from the store's. sqlite3_open creates a missing
// database, so refresh first if the SQL needs the index tables.
void AccountFixture::run_on_index(const std::string& sql) const {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database_path().c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

std::string AccountFixture::database_path() const { return index_database_path(config, account); }

// Opens read-only, so looking at an index that does not exist gives an empty list instead of
// creating the file.
std::vector<StoredRow> AccountFixture::rows() const {
  std::vector<StoredRow> result;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return result;
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT path, name, extension, is_directory, size, date_modified, content_keywords, acl, "
                     "access_key, locks, parent_path FROM files ORDER BY rowid",
                     -1, &statement, nullptr);
  // Tells NULL from an empty string by returning "<null>". The text is copied because SQLite's
  // pointer does not outlive the next step.
  auto text = [&](int column) {
    const unsigned char* value = sqlite3_column_text(statement, column);
    return value ? std::string(reinterpret_cast<const char*>(value)) : std::string("<null>");
  };
  // If preparing failed, the statement is null and the result stays empty; finalizing null does
  // nothing.
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    StoredRow row;
    // The column numbers follow the order of the SELECT list, so change both together.
    row.path = text(0);
    row.name = text(1);
    row.extension = text(2);
    // Unlike the text columns, a NULL number cannot be told apart here: it reads as 0.
    row.is_directory = sqlite3_column_int64(statement, 3);
    row.size = sqlite3_column_int64(statement, 4);
    row.date_modified = text(5);
    row.content_keywords = text(6);
    row.acl = text(7);
    row.access_key = text(8);
    row.locks = text(9);
    row.parent_path = text(10);
    result.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return result;
}

// Keeps the rowid order of rows(), so comparisons with a fixed list depend on that order.
std::vector<std::string> AccountFixture::paths() const {
  std::vector<std::string> result;
  for (const StoredRow& row : rows()) result.push_back(row.path);
  return result;
}

}  // namespace norrith::testing
