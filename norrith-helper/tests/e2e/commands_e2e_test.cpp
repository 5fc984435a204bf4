// searchFiles and fetchFilesIndex through the real executable's pipes.
#include "commands/search.h"
#include "index/extract.h"
#include "index/keywords.h"
#include "json.h"
#include "support/helper_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace norrith::testing {
namespace {

// The parser is told not to throw, so a broken answer comes back as a discarded value. It is
// turned into a string holding the whole line, and a failed comparison then shows what the helper
// really sent.
Json response_value(const std::string& line) {
  Json value = Json::parse(response_json_text(line), nullptr, false);
  return value.is_discarded() ? Json("<bad line: " + line + ">") : value;
}

// Being a set, the result ignores the order of the entries and hides duplicates; tests that care
// about either compare counts or the JSON text instead.
std::set<std::string> paths_of(const Json& entries) {
  std::set<std::string> paths;
  for (const Json& entry : entries) paths.insert(entry.value("path", std::string("?")));
  return paths;
}

// Runs one helper process per test over a small account tree. The constructor only writes files;
// the process starts with the first request, so whatever a test writes before that is already
// there when the helper first looks.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    // The five files below and the folder Reports make six index entries, the number that the
    // addedCount checks build on.
    storage = tree.path("Accounts/alice.macnt/account.web");
    write("Reports/annual report 2024.txt", "quarterly revenue grew");
    write("Reports/budget.csv", "month,amount");
    write("notes.txt", "meeting about the annual budget");
    write("say \"hi\"\\x.txt", "quoted");
    write("r\xC3\xA9sum\xC3\xA9.txt", "cv");
  }
  void write(const std::string& relative, const std::string& content) const {
    TempTree::write_absolute(storage + "/" + relative, content);
  }
  std::string index_dir() const { return tree.path("Accounts/alice.macnt/idx"); }
  HelperProcess& helper() {
    if (!process) process = std::make_unique<HelperProcess>(tree.root(), "indexdir=idx\n");
    return *process;
  }
  Json ask(const std::string& payload) { return response_value(helper().request("t REQ " + payload)); }
  Json search(const std::string& filter, const std::string& field = "") {
    // The filter is put between quotation marks as it is, so it must not contain one itself. Tests
    // that need a quotation mark send the percent-encoded form through ask().
    return ask("{command=searchFiles;account=alice;filter=\"" + filter + "\";filterField=" + field + ";}");
  }
  // Each sync writes this same file, so it has to be read before the next fetchFilesIndex replaces
  // it.
  Json added_file() const { return Json::parse(read_file(index_dir() + "/sync_files_added.json")); }

  // Members are destroyed in reverse order: the process, declared last, ends before the tree it
  // works on is removed.
  TempTree tree;
  std::string storage;
  std::unique_ptr<HelperProcess> process;
};

// The payload comes either in braces with semicolons or as a URL query with "&", "+" and percent
// escapes. Command names are case-sensitive, an unclosed brace leaves neither command nor account,
// and an item without "=" does not disturb the others. A semicolon inside quotation marks belongs
// to the value, so "annual;x" is one filter and finds nothing.
TEST_F(CommandsTest, DecodesBothPayloadForms) {
  struct Case {
    std::string payload;
    std::string expected;
  } cases[] = {
      {"", R"({"error":"Missing command or account"})"},
      {"{command=searchFiles;account=alice", R"({"error":"Missing command or account"})"},
      {"command=SearchFiles&account=alice", R"({"error":"Unknown command: SearchFiles"})"},
      {"{command=searchFiles;account=alice;verbose}", "[]"},
      {"\"{command=searchFiles;account=alice;filter=zzz}\"", "[]"},
      {"command=searchFiles&account=alice&filter=annual+rep", R"(["Reports/annual report 2024.txt"])"},
      {"command=searchFiles&account=al%69ce&filter=%72%C3%A9sum", R"(["résumé.txt"])"},
      {"{command=searchFiles;account=alice;filter=\"annual;x\"}", "[]"},
      {"{command=searchFiles;account=alice;filter=(annual)}", R"(["Reports/annual report 2024.txt","notes.txt"])"},
  };
  for (const Case& c : cases) {
    Json value = ask(c.payload);
    // Search results are cut down to their paths to keep the table short; error objects are
    // compared whole. Since the comparison is by text, the order of the results counts too.
    if (value.is_array()) {
      Json paths = Json::array();
      for (const Json& entry : value) paths.push_back(entry["path"]);
      value = paths;
    }
    EXPECT_EQ(dump_json(value), c.expected) << c.payload;
  }
  // A later duplicate wins: this runs fetchFilesIndex.
  EXPECT_TRUE(ask("{account=alice;command=searchFiles;command=fetchFilesIndex}").contains("addedCount"));
}

// The words of a filter must follow one another, and the last may be just a beginning: "annual
// rep" finds "annual report", "report annual" finds nothing. Accents are ignored, so "resume"
// finds "résumé". An unknown field or an empty filter gives an empty result, not an error.
TEST_F(CommandsTest, SearchesByFieldWithAPrefixPhrase) {
  struct Case {
    std::string filter, field;
    std::set<std::string> paths;
  } cases[] = {
      {"annual", "", {"Reports/annual report 2024.txt", "notes.txt"}},
      {"annual rep", "", {"Reports/annual report 2024.txt"}},
      {"report annual", "", {}},
      {"annual", "Name", {"Reports/annual report 2024.txt"}},
      {"annual budg", "content", {"notes.txt"}},
      {"cs", "ext", {"Reports/budget.csv"}},
      {"csv", "EXTENSION", {"Reports/budget.csv"}},
      {"reports", "path", {"Reports", "Reports/annual report 2024.txt", "Reports/budget.csv"}},
      {"resume", "filename", {"r\xC3\xA9sum\xC3\xA9.txt"}},
      {"annual", "name:x OR path", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_of(search(c.filter, c.field)), c.paths) << c.filter << "/" << c.field;
  // A quotation mark in the filter stays part of the phrase.
  EXPECT_EQ(paths_of(ask("command=searchFiles&account=alice&filter=say+%22hi")), std::set<std::string>{"say \"hi\"\\x.txt"});
  EXPECT_EQ(dump_json(ask("{command=searchFiles;account=nobody;filter=x}")), "[]");
  // The log shows the field as the client spelled it, "Name", not the column it is mapped to.
  EXPECT_TRUE(helper().log().find("searchFiles for alice: filter=annual field=Name\n") != std::string::npos);
}

// The filter becomes one quoted FTS5 phrase with a star for the prefix match, and a quotation mark
// inside it is doubled: say "hi" turns into "say ""hi"""*. Field names are matched without regard
// to case and mapped to columns, with content covering two of them. A field that is not known
// gives no expression, so its text does not end up as query syntax.
TEST(MatchExpression, EscapesQuotesAndMapsFields) {
  struct Case {
    std::string filter, field;
    std::optional<std::string> expression;
  } cases[] = {
      {"report", "", "\"report\"*"},
      {"annual report", "Name", "name:\"annual report\"*"},
      {"x", "content", "{content_keywords content_text}:\"x\"*"},
      {"x", "ext", "extension:\"x\"*"},
      {"x", "FileName", "name:\"x\"*"},
      {"x", "parent_path", "parent_path:\"x\"*"},
      {"say \"hi\"", "", "\"say \"\"hi\"\"\"*"},
      {"x", "name:x OR path", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(match_expression(c.filter, c.field), c.expression) << c.filter;
  // An index of the previous version has only the keywords.
  EXPECT_EQ(match_expression("x", "content", false), "content_keywords:\"x\"*");
}

TEST_F(CommandsTest, CarriesQuotesAndBackslashesThroughThePayload) {
  std::string line = helper().request("t REQ {command=searchFiles;account=alice;filter=say;filterField=name}");
  // The path is escaped twice, first as a JSON string and then again inside the quoted data value.
  // One quotation mark in the name therefore arrives as three backslashes and a quotation mark,
  // and one backslash as four.
  EXPECT_NE(line.find(R"(\"path\":\"say \\\"hi\\\"\\\\x.txt\")"), std::string::npos) << line;
  Json entry = response_value(line).at(0);
  EXPECT_EQ(entry["path"], "say \"hi\"\\x.txt");
  EXPECT_EQ(entry.size(), 11u);
  EXPECT_FALSE(entry.contains("locks"));
}

TEST_F(CommandsTest, DumpsTheWholeIndexWithoutKnownPaths) {
  Json response = ask("{command=fetchFilesIndex;account=alice}");
  // The answer says index/ although this fixture's indexdir is idx, so the tests take the file
  // from index_dir() and not from addedFile.
  EXPECT_EQ(dump_json(response), R"({"addedCount":6,"addedFile":"index/sync_files_added.json","deleted":[]})");
  Json file = added_file();
  EXPECT_EQ(file["added"].size(), 6u);
  EXPECT_EQ(file["added"][0].size(), 11u);
  EXPECT_EQ(file["deleted"], Json::array());
  EXPECT_NE(helper().log().find("fetchFilesIndex: full dump, 6 rows\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(index_dir() + "/sync_files_added.json.tmp"));
}

// The known list is made from a first full dump, minus notes.txt and plus a path that never
// existed. That leaves exactly one path to add and one to delete.
TEST_F(CommandsTest, ShipsNewChangedAndDeletedPaths) {
  ask("{command=fetchFilesIndex;account=alice}");
  Json all = added_file()["added"];
  std::string known = "gone.txt";
  for (const Json& entry : all) {
    if (entry["path"] != "notes.txt") known += "|" + entry["path"].get<std::string>();
  }
  Json response = ask("{command=fetchFilesIndex;account=alice;knownPaths=\"" + known + "\"}");
  EXPECT_EQ(response["addedCount"], 1);
  EXPECT_EQ(response["deleted"], Json::array({"gone.txt"}));
  Json file = added_file();
  EXPECT_EQ(file["added"][0]["path"], "notes.txt");
  // Entries of an incremental run carry "locks", "[]" when there are none; those of a full dump
  // have no such field.
  EXPECT_EQ(file["added"][0]["locks"], "[]");
  EXPECT_EQ(file["deleted"], response["deleted"]);

  // A known time that differs ships the path; an empty one never does.
  response = ask("{command=fetchFilesIndex;account=alice;knownPaths=notes.txt|Reports;knownMtimes=2020-01-01T00:00:00|}");
  EXPECT_EQ(paths_of(added_file()["added"]).count("notes.txt"), 1u);
  EXPECT_EQ(paths_of(added_file()["added"]).count("Reports"), 0u);
  // Of the six entries two are known, which leaves four new ones; notes.txt is the one shipped for
  // its time.
  EXPECT_NE(helper().log().find("fetchFilesIndex: 4 new + 1 mtime-updated paths to ship\n"), std::string::npos);

  // A lone bar is two empty items, which count as one known path. No entry has an empty path, so
  // it is reported as deleted once and all six entries ship as new.
  response = ask("{command=fetchFilesIndex;account=alice;knownPaths=|}");
  EXPECT_EQ(response["deleted"], Json::array({""}));
  EXPECT_EQ(response["addedCount"], 6);
}

// A real document's words far past its keywords' 10 000 characters are
// found, by the content field and without a field, while what is returned
// and shipped keeps the keywords as they were.
TEST_F(CommandsTest, FindsTheLateWordsOfAWholeDocumentWithoutReturningThem) {
  const std::string pdf = read_file(std::string(NORRITH_CORPUS_DIR) + "/license-gpl3.pdf");
  ASSERT_FALSE(pdf.empty());
  write("Legal/gpl.pdf", pdf);
  // The expected keywords come from the same functions the helper is built on, so the test needs
  // no copy of them.
  const std::string keywords = extract_keywords(extract_text(pdf, "pdf"));
  for (const char* late : {"indemnification", "merchantability", "subroutine"}) {
    SCOPED_TRACE(late);
    // The late word must be missing from the keywords, or the search could succeed through them
    // and prove nothing about the full text. The added spaces make this a comparison of whole
    // words, also at both ends.
    ASSERT_EQ((" " + keywords + " ").find(std::string(" ") + late + " "), std::string::npos);
    for (const char* field : {"content", ""}) {
      Json found = search(late, field);
      ASSERT_EQ(paths_of(found), std::set<std::string>{"Legal/gpl.pdf"}) << "field " << field;
      EXPECT_EQ(found[0]["content_keywords"], keywords);
      EXPECT_FALSE(found[0].contains("content_text"));
    }
  }
  // Words of the beginning are found as before.
  EXPECT_EQ(paths_of(search("preamble", "content")), std::set<std::string>{"Legal/gpl.pdf"});

  ask("{command=fetchFilesIndex;account=alice}");
  const Json file = added_file();
  for (const Json& entry : file["added"]) {
    EXPECT_EQ(entry.size(), 11u);
    if (entry["path"] == "Legal/gpl.pdf") {
      EXPECT_EQ(entry["content_keywords"], keywords);
    }
  }
}

TEST_F(CommandsTest, ShipsManyPathsInBatches) {
  // The apostrophe in each name would end an SQL string literal if paths were pasted into a
  // statement unescaped.
  for (int i = 0; i < 250; ++i) write("many/it's " + std::to_string(i) + ".txt", "x");
  Json response = ask("{command=fetchFilesIndex;account=alice;knownPaths=notes.txt}");
  EXPECT_EQ(response["addedCount"], 256);  // 250 files, their folder and five others
  std::set<std::string> shipped = paths_of(added_file()["added"]);
  EXPECT_EQ(shipped.size(), 256u);
  EXPECT_EQ(shipped.count("many/it's 249.txt"), 1u);
}

// The connection a request read through serves the next request only
// while the database at its path is the one it has open: here the index is
// set aside as a damaged one is, and the next request's walk builds a new
// one, holding a file the old one never saw.
TEST_F(CommandsTest, ReadsAReplacedIndexThroughANewConnection) {
  // This first search makes the helper open the database that is moved away below.
  ASSERT_EQ(paths_of(search("annual")).size(), 2u);
  const std::string database = index_dir() + "/files.db";
  // Renaming does not disturb a connection that is already open: it would go on reading the moved
  // file. The -wal and -shm files have to go as well, because SQLite looks for them by the
  // database's name and would find the old ones beside the new database.
  std::filesystem::rename(database, database + ".aside");
  std::filesystem::remove(database + "-wal");
  std::filesystem::remove(database + "-shm");
  write("freshly added.txt", "new");
  EXPECT_EQ(paths_of(search("freshly")), std::set<std::string>{"freshly added.txt"});
  ask("{command=fetchFilesIndex;account=alice}");
  EXPECT_EQ(paths_of(added_file()["added"]).count("freshly added.txt"), 1u);
}

TEST_F(CommandsTest, AnswersEmptyForAnAccountWithoutIndex) {
  // Without an index the answer holds the two empty lists itself, with no addedCount and no
  // addedFile. An account name with "../" gets the same answer as an unknown account.
  EXPECT_EQ(dump_json(ask("{command=fetchFilesIndex;account=nobody}")), R"({"added":[],"deleted":[]})");
  EXPECT_EQ(dump_json(ask("{command=fetchFilesIndex;account=../x}")), R"({"added":[],"deleted":[]})");
}

}  // namespace
}  // namespace norrith::testing
