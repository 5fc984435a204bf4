// The files the helper writes in an account's index folder, against a
// storage tree whose user planted links there: nothing outside is written,
// no other account's index is touched, and the refused index is reported.
#include "json.h"
#include "support/helper_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace norrith::testing {
namespace {

constexpr const char* kOutsideText = "outside the storage: must stay as it is";

class IndexFilesTest : public ::testing::Test {
 public:  // the table's planting steps use the helpers below
  IndexFilesTest() {
    for (const char* user : {"alice", "bob", "eve"}) {
      TempTree::write_absolute(storage(user) + "/hello.txt", "hello");
    }
    TempTree::write_absolute(outside(), kOutsideText);
  }
  std::string account(const std::string& user) const { return tree.path("Accounts/" + user + ".macnt"); }
  std::string storage(const std::string& user) const { return account(user) + "/account.web"; }
  std::string index_dir(const std::string& user) const { return storage(user) + "/private/index"; }
  std::string outside() const { return tree.path("outside.txt"); }

  // One request of a fresh helper; its answer and what it logged for it.
  std::pair<Json, std::string> ask(const std::string& user, const std::string& command) {
    HelperProcess helper(tree.root(), "");
    std::size_t logged_before = helper.log().size();
    std::string extra = command == "searchFiles" ? ";filter=hello" : "";
    std::string line = helper.request("1 REQ {command=" + command + ";account=" + user + extra + "}");
    Json answer = Json::parse(response_json_text(line), nullptr, false);
    std::string log = helper.log();
    return {answer, log.substr(std::min(logged_before, log.size()))};
  }

  TempTree tree;
};

TEST_F(IndexFilesTest, PlantedLinksAreNeverWrittenThroughAndARefusedIndexIsReported) {
  struct Case {
    const char* name;
    std::function<void(IndexFilesTest&)> plant;
    bool index_refused;  // the request answers empty, with one ERROR line
  } cases[] = {
      {"link at the sync file's temporary",
       [](IndexFilesTest& t) {
         fs::create_directories(t.index_dir("alice"));
         fs::create_symlink(t.outside(), t.index_dir("alice") + "/sync_files_added.json.tmp");
       },
       false},
      {"link at the sync file",
       [](IndexFilesTest& t) {
         fs::create_directories(t.index_dir("alice"));
         fs::create_symlink(t.outside(), t.index_dir("alice") + "/sync_files_added.json");
       },
       false},
      {"files.db a link to an outside file",
       [](IndexFilesTest& t) {
         fs::create_directories(t.index_dir("alice"));
         fs::create_symlink(t.outside(), t.index_dir("alice") + "/files.db");
       },
       true},
      {"files.db-wal a link, planted after the index was made",
       [](IndexFilesTest& t) {
         t.ask("alice", "searchFiles");
         fs::remove(t.index_dir("alice") + "/files.db-wal");
         fs::create_symlink(t.outside(), t.index_dir("alice") + "/files.db-wal");
       },
       true},
      {"files.db-shm a link",
       [](IndexFilesTest& t) {
         t.ask("alice", "searchFiles");
         fs::remove(t.index_dir("alice") + "/files.db-shm");
         fs::create_symlink(t.outside(), t.index_dir("alice") + "/files.db-shm");
       },
       true},
      {"the index folder a link",
       [](IndexFilesTest& t) {
         fs::create_directories(t.storage("alice") + "/private");
         fs::create_directories(t.tree.path("elsewhere"));
         fs::create_symlink(t.tree.path("elsewhere"), t.index_dir("alice"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(storage("alice") + "/private");
    TempTree::write_absolute(outside(), kOutsideText);
    c.plant(*this);
    for (const char* command : {"searchFiles", "fetchFilesIndex"}) {
      auto [answer, log] = ask("alice", command);
      EXPECT_EQ(read_file(outside()), kOutsideText) << command;
      EXPECT_TRUE(!fs::exists(tree.path("elsewhere")) || fs::is_empty(tree.path("elsewhere"))) << command;
      const bool complete = log.find("Sync complete") != std::string::npos;
      const bool reported = log.find("ERROR [DB] index of alice cannot be used: ") != std::string::npos;
      EXPECT_EQ(complete, !c.index_refused) << command << "\n" << log;
      EXPECT_EQ(reported, c.index_refused) << command << "\n" << log;
      if (std::string(command) == "searchFiles") {
        EXPECT_EQ(answer.size(), c.index_refused ? 0u : 1u) << answer.dump();
      } else if (c.index_refused) {
        EXPECT_EQ(answer, Json::parse(R"({"added":[],"deleted":[]})")) << answer.dump();
      } else {
        EXPECT_EQ(answer.value("addedCount", -1), 2) << answer.dump();  // "private" and "hello.txt"
        std::string sync_file = index_dir("alice") + "/sync_files_added.json";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sync_file)));
        EXPECT_NE(read_file(sync_file).find("hello.txt"), std::string::npos);
        EXPECT_FALSE(fs::exists(fs::symlink_status(sync_file + ".tmp")));
      }
    }
  }
}

// Between requests of a busy user the index stays open, with its
// write-ahead log; once requests stop the log is folded into the database
// and removed, so that the file alone holds the index again.
TEST_F(IndexFilesTest, LetsGoOfTheIndexWhenRequestsStop) {
  HelperProcess helper(tree.root(), "");
  const std::string database = index_dir("alice") + "/files.db";
  const std::string search = "REQ {command=searchFiles;account=alice;filter=hello}";
  EXPECT_NE(helper.request("1 " + search).find("hello.txt"), std::string::npos);
  EXPECT_TRUE(fs::exists(database + "-wal"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (fs::exists(database + "-wal") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(fs::exists(database + "-wal"));
  EXPECT_NE(helper.request("2 " + search).find("hello.txt"), std::string::npos);
}

TEST_F(IndexFilesTest, AnotherAccountsIndexBehindALinkIsLeftUntouched) {
  ask("bob", "searchFiles");
  const std::string bob_db = index_dir("bob") + "/files.db";
  // Bob's index now holds a path eve's storage does not have.
  TempTree::write_absolute(storage("bob") + "/only-bob.txt", "b");
  ask("bob", "searchFiles");
  const std::string before = read_file(bob_db);
  const auto before_time = fs::last_write_time(bob_db);
  fs::create_symlink(storage("bob") + "/private", storage("eve") + "/private");

  auto [answer, log] = ask("eve", "searchFiles");
  EXPECT_EQ(answer, Json::array());
  EXPECT_NE(log.find("ERROR [DB] index of eve cannot be used: index folder component private is a link"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("stale"), std::string::npos) << log;
  EXPECT_EQ(read_file(bob_db), before);
  EXPECT_EQ(fs::last_write_time(bob_db), before_time);
  auto [bob_answer, bob_log] = ask("bob", "searchFiles");
  EXPECT_EQ(bob_answer.size(), 1u) << bob_answer.dump();  // "hello.txt"; "only-bob.txt" does not match
}

TEST_F(IndexFilesTest, WritesItsFilesPrivately) {
  ::umask(022);
  HelperProcess helper(tree.root(), "");
  std::string line = helper.request("1 REQ {command=fetchFilesIndex;account=alice}");
  ASSERT_NE(response_json_text(line).find("addedCount"), std::string::npos) << line;
  auto mode = [](const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
  };
  // (The write-ahead log and its index go with the last connection; their
  // modes are checked where a connection can be held open.)
  for (const char* name : {"files.db", "sync_files_added.json"}) {
    EXPECT_EQ(mode(index_dir("alice") + "/" + name), 0600) << name;
  }
  EXPECT_EQ(mode(storage("alice") + "/private"), 0700);
  EXPECT_EQ(mode(index_dir("alice")), 0700);
  // The storage root is the server's: never created for an index.
  fs::remove_all(storage("bob"));
  helper.request("2 REQ {command=searchFiles;account=bob;filter=x}");
  EXPECT_FALSE(fs::exists(storage("bob")));
}

TEST_F(IndexFilesTest, NarrowsTheModeOfAnIndexWrittenByAnOlderBuild) {
  ask("alice", "searchFiles");
  fs::permissions(index_dir("alice") + "/files.db", fs::perms(0644));
  ask("alice", "searchFiles");
  struct stat info;
  ASSERT_EQ(::stat((index_dir("alice") + "/files.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace norrith::testing
