// The streamed result file of fetchFilesIndex: its text is the compact JSON
// of its value (keys in byte order, the writer's own escapes), for the full
// listing and for an incremental run.
#include "commands/sync.h"
#include "support/account_fixture.h"

#include "index/entry.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <set>

namespace norrith::testing {
namespace {

class SyncFileTest : public AccountFixture {
 protected:
  SyncFileTest() {
    config.set("indexdir", "idx");
    write("Docs/say \"hi\".txt", "a");
    write("Docs/back\\slash.csv", "b");
    write("Entw&APw-rfe/tab\there.txt", "c");
    write("plain.bin", "d");
  }

  std::string result_file() const { return account_directory + "/idx/sync_files_added.json"; }

  // The answer of a sync, parsed from the pieces it is written in.
  Json sync(std::string_view known_paths = {}, std::string_view known_times = {}) {
    std::string text;
    fetch_files_index(config, account, known_paths, known_times, [&](std::string_view piece) { text += piece; });
    return Json::parse(text);
  }

  // The "added" array as JSON trees would serialise it: every row of
  // `files` (in its own order) that `keep` accepts.
  template <typename Keep>
  std::string expected_added(bool with_locks, Keep keep) {
    sqlite3* db = nullptr;
    sqlite3_open(database_path().c_str(), &db);
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM files", -1, &rows, nullptr);
    Json added = Json::array();
    while (sqlite3_step(rows) == SQLITE_ROW) {
      Json entry = entry_object_from_row(rows, with_locks);
      if (keep(entry["path"].get<std::string>())) added.push_back(entry);
    }
    sqlite3_finalize(rows);
    sqlite3_close(db);
    return dump_json(added);
  }
};

TEST_F(SyncFileTest, WritesTheCompactJsonOfTheFullListing) {
  Json response = sync();
  std::string text = read_file(result_file());
  Json value = Json::parse(text);
  EXPECT_EQ(dump_json(value), text);
  EXPECT_EQ(response["addedCount"], 6);
  ASSERT_EQ(value["added"].size(), 6u);
  EXPECT_EQ(value["deleted"], Json::array());
  for (const Json& entry : value["added"]) {
    EXPECT_EQ(entry.size(), 11u);
    EXPECT_FALSE(entry.contains("locks"));
  }
  EXPECT_NE(text.find("\"path\":\"Entwürfe/tab\\there.txt\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(result_file() + ".tmp"));
}

TEST_F(SyncFileTest, WritesTheCompactJsonOfAnIncrementalRun) {
  Json response = sync("plain.bin|Docs|gone \"one\".txt|Docs", "|2000-01-01T00:00:00");
  std::string text = read_file(result_file());
  Json value = Json::parse(text);
  EXPECT_EQ(dump_json(value), text);
  EXPECT_EQ(response["deleted"], Json::array({"gone \"one\".txt"}));
  EXPECT_EQ(value["deleted"], response["deleted"]);
  // Four new paths, and Docs whose known time differs.
  EXPECT_EQ(response["addedCount"], 5);
  ASSERT_EQ(value["added"].size(), 5u);
  for (const Json& entry : value["added"]) EXPECT_EQ(entry["locks"], "[]");
}

// More rows than one hand-over batch, so that the second thread writes most
// of them: the text is still exactly the tree form, in the rows' order.
TEST_F(SyncFileTest, WritesLongListingsByteForByteAsJsonTrees) {
  for (int i = 0; i < 1300; ++i) write("many/f" + std::to_string(i) + (i % 7 == 0 ? " \"q\".txt" : ".bin"), "x");
  Json response = sync();
  EXPECT_EQ(response["addedCount"], 1307);
  EXPECT_EQ(read_file(result_file()),
            "{\"added\":" + expected_added(false, [](const std::string&) { return true; }) + ",\"deleted\":[]}");

  // Known: every other path; the rest ships with "locks", in batches.
  std::string known;
  std::set<std::string> known_set;
  for (int i = 0; i < 1300; i += 2) {
    std::string path = "many/f" + std::to_string(i) + (i % 7 == 0 ? " \"q\".txt" : ".bin");
    known += (known.empty() ? "" : "|") + path;
    known_set.insert(path);
  }
  response = sync(known);
  Json file = Json::parse(read_file(result_file()));
  EXPECT_EQ(dump_json(file), read_file(result_file()));
  EXPECT_EQ(response["addedCount"], 1307 - 650);
  std::set<std::string> shipped;
  for (const Json& entry : file["added"]) shipped.insert(entry["path"].get<std::string>());
  EXPECT_EQ(shipped.size(), 657u);
  for (const std::string& path : known_set) EXPECT_EQ(shipped.count(path), 0u) << path;
}

}  // namespace
}  // namespace norrith::testing
