// The streamed result file of fetchFilesIndex: its text is the compact JSON
// of its value (keys in byte order, the writer's own escapes), for the full
// listing and for an incremental run.
#include "commands/sync.h"
#include "support/account_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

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
};

TEST_F(SyncFileTest, WritesTheCompactJsonOfTheFullListing) {
  Json response = fetch_files_index(config, account, {});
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
  RequestParams params{{"knownPaths", "plain.bin|Docs|gone \"one\".txt|Docs"},
                       {"knownMtimes", "|2000-01-01T00:00:00"}};
  Json response = fetch_files_index(config, account, params);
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

}  // namespace
}  // namespace norrith::testing
