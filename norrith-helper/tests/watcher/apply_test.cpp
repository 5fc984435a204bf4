// Change application against a real server tree: what is written to the
// index, what is recorded for the hub, and what is left alone.
#include "watcher/apply.h"

#include "support/account_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <unistd.h>

namespace norrith::testing {
namespace {

using Paths = std::vector<std::string>;

// Applies single changed paths in an account's storage and compares the outcome in the index rows,
// in the upserts and deletes kept in `pending`, and in the log. A test changes the tree, calls
// apply() for the path, as an event would, and then looks at these results. `pending` collects
// over a whole test, so some tests clear it once their starting state is in the index.
constexpr long kFolderTime = 1700000000;

// One access entry and one lock, enough to see both arrive in a row as JSON text.
const char* const kSidecar =
    "<meta><ACL><subKey key=\"bob\">read</subKey></ACL>"
    "<locks><elem id=\"1\" type=\"write\"><owner>alice</owner></elem></locks></meta>";

class ApplyOneTest : public AccountFixture {
 protected:
  // A single root ties the storage folder to the account, and apply_one() finds the account of a
  // path through it.
  ApplyOneTest() { lookup = {{storage(), account}}; }

  void apply(const std::string& relative) { apply_one(config, storage(relative), lookup, pending); }

  // Creates an empty entry when the account has none, so a test that expects pending.accounts to
  // be empty must not call this first.
  PendingChanges& changes() { return pending.accounts[account]; }
  std::set<std::string> upsert_paths() {
    std::set<std::string> result;
    for (const auto& [path, object] : changes().upserts) result.insert(path);
    return result;
  }
  // A set, so neither the order of the deletes nor a repeat matters to the comparisons.
  std::set<std::string> delete_paths() { return {changes().deletes.begin(), changes().deletes.end()}; }
  std::optional<StoredRow> row(const std::string& path) const {
    for (const StoredRow& candidate : rows()) {
      if (candidate.path == path) return candidate;
    }
    return std::nullopt;
  }

  std::vector<WatchRoot> lookup;
  PendingMap pending;
};

// A changed path that is a link leading out of the storage, or lies below
// one, is no entry (its row, if any, goes); a link inside the storage is one.
TEST_F(ApplyOneTest, FollowsOnlyLinksThatStayInsideTheStorage) {
  write("Docs/a.txt", "alpha words");
  ASSERT_EQ(::symlink("/etc/passwd", storage("passwd.txt").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", storage("etc").c_str()), 0);
  ASSERT_EQ(::symlink("Docs/a.txt", storage("inside.txt").c_str()), 0);
  // The four paths are a link to a file outside, a link to a folder outside, a path below that
  // link, and a link whose target stays in the storage.
  for (const char* path : {"passwd.txt", "etc", "etc/passwd", "inside.txt"}) apply(path);

  EXPECT_EQ(paths(), (Paths{"inside.txt"}));
  ASSERT_TRUE(row("inside.txt"));
  EXPECT_EQ(row("inside.txt")->content_keywords, "alpha words");
  EXPECT_EQ(upsert_paths(), (std::set<std::string>{"inside.txt"}));
  // Refused paths are recorded as deletes although the index held no row for them.
  EXPECT_EQ(delete_paths(), (std::set<std::string>{"passwd.txt", "etc", "etc/passwd"}));
}

// The names a walk leaves out, and everything below them, are neither
// written nor announced by the watcher either; a row an earlier version
// wrote for such a name goes, unannounced.
TEST_F(ApplyOneTest, LeavesOutWhatTheWalkLeavesOut) {
  for (const char* path : {"Docs/$tmp.txt", "Docs/profile.vcf", "pubcal", "Docs/$trash/x.txt", "Docs/a.meta/b.txt"}) {
    write(path, "skipped words");
  }
  write("Docs/kept.txt", "kept words");
  refresh();
  // Plants the row by hand, since refresh() does not write such a name; last_insert_rowid() ties
  // the stamp to the row just added.
  run_on_index("INSERT INTO files(path, name) VALUES('Docs/$tmp.txt', '$tmp.txt');"
               "INSERT INTO file_stamps VALUES('Docs/$tmp.txt', '', '', last_insert_rowid());");
  for (const char* path : {"Docs/$tmp.txt", "Docs/profile.vcf", "pubcal", "Docs/$trash", "Docs/$trash/x.txt",
                           "Docs/a.meta/b.txt", "Docs/kept.txt"}) {
    apply(path);
  }
  // The planted row is gone, and the other rows are those of the folders and the one ordinary
  // file.
  EXPECT_EQ(paths(), (Paths{"Docs", "private", "Docs/kept.txt"}));
  // Docs is not announced, as refresh() has already put it in the index.
  EXPECT_EQ(upsert_paths(), (std::set<std::string>{"Docs/kept.txt"}));
  EXPECT_TRUE(delete_paths().empty());
  EXPECT_FALSE(changes().rescan);
}

TEST_F(ApplyOneTest, WritesANewDocumentAndRecordsItsFullEntryObject) {
  std::filesystem::create_directories(storage("Docs"));
  std::filesystem::copy_file(std::string(NORRITH_CORPUS_DIR) + "/quarterly-report.docx", storage("Docs/report.docx"));
  // Only the file is applied, so whatever is recorded for its folder comes from this one call.
  apply("Docs/report.docx");

  std::optional<StoredRow> entry = row("Docs/report.docx");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "report.docx");
  EXPECT_EQ(entry->extension, "docx");
  EXPECT_EQ(entry->parent_path, "Docs");
  EXPECT_NE(entry->content_keywords.find("quarterly"), std::string::npos);

  // The folder too: the index did not hold it.
  ASSERT_EQ(upsert_paths(), (std::set<std::string>{"Docs", "Docs/report.docx"}));
  const Json& object = changes().upserts["Docs/report.docx"];
  ASSERT_TRUE(object.is_object());
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"access_key", "acl", "content_keywords", "date_created", "date_modified",
                                         "extension", "is_directory", "locks", "name", "parent_path", "path", "size"}));
  EXPECT_EQ(object["path"], "Docs/report.docx");
  EXPECT_EQ(object["size"], std::filesystem::file_size(storage("Docs/report.docx")));
  EXPECT_EQ(object["is_directory"], 0);
  // Locks travel as JSON text, so no locks is the string "[]" and not an empty array.
  EXPECT_EQ(object["locks"], "[]");
  // The hub gets the same keywords as the row holds.
  EXPECT_EQ(object["content_keywords"], entry->content_keywords);
  EXPECT_FALSE(changes().rescan);
}

// The folder keeps one time throughout: its own entry is not what is looked at.
TEST_F(ApplyOneTest, KeepsTheLatestStateOfAPathOnly) {
  make_dir("Docs");
  set_mtime("Docs", kFolderTime);
  apply("Docs");
  // The folder is in the index now; clearing its own upsert leaves only the file's changes to
  // compare.
  pending.accounts.clear();
  write("Docs/a.txt", "first");
  // Creating or removing a file changes the folder's modification time, so it is put back before
  // each apply().
  set_mtime("Docs", kFolderTime);
  apply("Docs/a.txt");
  remove("Docs/a.txt");
  set_mtime("Docs", kFolderTime);
  apply("Docs/a.txt");
  EXPECT_FALSE(row("Docs/a.txt"));
  // The delete takes the place of the earlier upsert, so the path stands on one side only; writing
  // the file again below turns this round.
  EXPECT_TRUE(upsert_paths().empty());
  EXPECT_EQ(delete_paths(), (std::set<std::string>{"Docs/a.txt"}));

  write("Docs/a.txt", "second");
  set_mtime("Docs", kFolderTime);
  apply("Docs/a.txt");
  EXPECT_EQ(upsert_paths(), (std::set<std::string>{"Docs/a.txt"}));
  EXPECT_TRUE(delete_paths().empty());
  ASSERT_TRUE(row("Docs/a.txt"));
  EXPECT_EQ(row("Docs/a.txt")->content_keywords, "second");
  EXPECT_EQ(rows().size(), 2u);  // rewritten, not added (beside the folder's)
}

TEST_F(ApplyOneTest, ASidecarChangeRewritesItsTargetOrRemovesAVanishedOne) {
  make_dir("Docs");
  set_mtime("Docs", kFolderTime);
  apply("Docs");
  pending.accounts.clear();
  write("Docs/r.txt", "report");
  set_mtime("Docs", kFolderTime);
  apply("Docs/r.txt");
  write("Docs/r.txt.meta", kSidecar);
  set_mtime("Docs", kFolderTime);
  // The path applied is the sidecar's, but the row rewritten is that of Docs/r.txt, the name
  // without ".meta".
  apply("Docs/r.txt.meta");
  std::optional<StoredRow> entry = row("Docs/r.txt");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->acl, R"([{"identity":"bob","rights":"read"}])");
  EXPECT_EQ(entry->locks, R"([{"id":"1","owner":"alice","type":"write"}])");
  // The text of the document survives a change that concerned only its sidecar.
  EXPECT_EQ(entry->content_keywords, "report");
  EXPECT_FALSE(row("Docs/r.txt.meta"));
  EXPECT_EQ(upsert_paths(), (std::set<std::string>{"Docs/r.txt"}));
  EXPECT_EQ(changes().upserts["Docs/r.txt"]["locks"], entry->locks);

  // The sidecar stays behind, so its path still exists while its target does not.
  remove("Docs/r.txt");
  set_mtime("Docs", kFolderTime);
  apply("Docs/r.txt.meta");
  EXPECT_FALSE(row("Docs/r.txt"));
  EXPECT_TRUE(upsert_paths().empty());
  EXPECT_EQ(delete_paths(), (std::set<std::string>{"Docs/r.txt"}));
}

TEST_F(ApplyOneTest, LeavesTheServersOwnFoldersAndTheIndexAlone) {
  // The setting is relative to the account folder, so inside the storage this is Docs/idx.
  config.set("indexdir", "account.web/Docs/idx");
  struct Case {
    const char* path;
    // private/IMAGES and Docs/idx2 only begin like an excluded folder and must be applied.
    // private/IM and Docs/idx come after a file below them, so by then each is a folder.
    bool applied;
  } cases[] = {{"private/index/a.txt", false}, {"private/IM/a.txt", false},     {"private/logs/a.txt", false},
               {"private/indexes/a.txt", false}, {"private/IM", false},        {"Docs/idx/other.txt", false},
               {"Docs/idx", false},              {"private/IMAGES/a.txt", true}, {"private/a.txt", true},
               {"$tmp.txt", false},              {"Docs/idx2/a.txt", true}};
  for (const Case& c : cases) {
    write(c.path, "x");
    apply(c.path);
    // count() looks without adding, where operator[] would create the very entry being tested for.
    EXPECT_EQ(changes().upserts.count(c.path), c.applied ? 1u : 0u) << c.path;
    EXPECT_EQ(row(c.path).has_value(), c.applied) << c.path;
  }
  EXPECT_TRUE(changes().deletes.empty());
}

TEST_F(ApplyOneTest, IgnoresPathsOutsideEveryRootAndTheRootItself) {
  // The name begins with the storage folder's name but is a sibling of it, so comparing the bare
  // start of the path would be wrong here.
  TempTree::write_absolute(account_directory + "/account.webfoo/a.txt", "x");
  apply_one(config, account_directory + "/account.webfoo/a.txt", lookup, pending);
  apply_one(config, storage(), lookup, pending);
  // Without the ".meta" nothing is left of this name, so as a sidecar it would point at the root
  // itself.
  apply(".meta");
  EXPECT_TRUE(pending.accounts.empty());
}

TEST_F(ApplyOneTest, StoresDecodedNamesAlsoForSidecarChanges) {
  // "&APw-" is modified UTF-7 for U+00FC, which in UTF-8 is the bytes C3 BC expected below. The
  // tree keeps the encoded name, the index the decoded one.
  write("Entw&APw-rfe/Plan.txt", "plan");
  apply("Entw&APw-rfe");
  apply("Entw&APw-rfe/Plan.txt");
  write("Entw&APw-rfe/Plan.txt.meta", kSidecar);
  apply("Entw&APw-rfe/Plan.txt.meta");
  // A folder's sidecar lies beside the folder, not in it.
  write("Entw&APw-rfe.meta", kSidecar);
  apply("Entw&APw-rfe.meta");

  Paths stored_paths = paths();
  // Sorted because the order of the rows is not what is tested.
  std::sort(stored_paths.begin(), stored_paths.end());
  EXPECT_EQ(stored_paths, (Paths{"Entw\xC3\xBCrfe", "Entw\xC3\xBCrfe/Plan.txt"}));
  std::optional<StoredRow> folder = row("Entw\xC3\xBCrfe");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->name, "Entw\xC3\xBCrfe");
  EXPECT_EQ(folder->is_directory, 1);
  EXPECT_NE(folder->locks, "[]");
  std::optional<StoredRow> file = row("Entw\xC3\xBCrfe/Plan.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "Plan.txt");
  EXPECT_EQ(file->parent_path, "Entw\xC3\xBCrfe");
  EXPECT_NE(file->acl, "[]");
  EXPECT_EQ(upsert_paths(), (std::set<std::string>{"Entw\xC3\xBCrfe", "Entw\xC3\xBCrfe/Plan.txt"}));
}

TEST_F(ApplyOneTest, ExtractsKeywordsUnlessSwitchedOffOrTooLarge) {
  struct Case {
    const char* keywords_setting;
    std::size_t size;
    bool expect_keywords;
  } cases[] = {{"on", 100, true}, {"off", 100, false}, {"OFF", 100, true}, {"on", 20u << 20, false}};
  int index = 0;
  for (const Case& c : cases) {
    config.set("keywords", c.keywords_setting);
    // A new name for each case, so no row from the case before can be mistaken for its result.
    std::string path = "k" + std::to_string(index++) + ".txt";
    write(path, std::string(c.size, 'w'));
    apply(path);
    std::optional<StoredRow> entry = row(path);
    ASSERT_TRUE(entry) << path;
    EXPECT_EQ(entry->size, static_cast<int64_t>(c.size)) << path;
    EXPECT_EQ(!entry->content_keywords.empty(), c.expect_keywords) << path;
  }
}

TEST_F(ApplyOneTest, ReportsAnIndexThatCannotBeCreatedOncePerPath) {
  // The first component is made a plain file below, so the index folder cannot be created under
  // it.
  config.set("indexdir", "blocker/index");
  TempTree::write_absolute(account_directory + "/blocker", "a file where a folder should be");
  write("a.txt");
  // Made before the calls, since it shows only what is logged after it.
  LogCapture log;
  apply("a.txt");
  // This file never existed, which shows that a removal is reported and recorded without an index
  // too.
  apply("gone.txt");
  // The name administrators' log watchers match, then the reason.
  const std::string reason = ": ensure_db failed: index folder component blocker is a link or not a folder\n";
  EXPECT_TRUE(log.contains("ERROR [Watcher] apply_one alice/a.txt" + reason));
  EXPECT_TRUE(log.contains("ERROR [Watcher] apply_one alice/gone.txt" + reason));
  std::string text = log.text();
  // One line for each of the two paths, with nothing logged beside them.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // Presence is asserted first, because operator[] on the next line would add a missing entry. The
  // null stands where the full entry object would otherwise be.
  ASSERT_EQ(changes().upserts.count("a.txt"), 1u);
  EXPECT_TRUE(changes().upserts["a.txt"].is_null());
  EXPECT_EQ(delete_paths(), (std::set<std::string>{"gone.txt"}));
}

TEST_F(ApplyOneTest, RecordsNothingForARefusedAccountName) {
  // The slash makes the name unusable as an account; the change is dropped without an entry and
  // without a log line.
  lookup = {{storage(), "a/b"}};
  write("a.txt");
  LogCapture log;
  apply("a.txt");
  EXPECT_TRUE(pending.accounts.empty());
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace norrith::testing
