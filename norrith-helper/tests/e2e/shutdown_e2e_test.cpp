// The index a helper leaves behind when it ends: every connection it kept
// (the last refresh's and the watcher's) is closed first, so that the
// write-ahead log is folded in and `files.db` alone, which is what a backup
// copying only it takes, holds the whole index.
#include "support/helper_process.h"
#include "support/temp_tree.h"
#include "support/test_hub.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace norrith::testing {
namespace {

using namespace std::chrono_literals;

// The paths stored in a database file opened on its own, without its log files.
std::vector<std::string> paths_in_copy_of(const std::string& database, const std::string& copy) {
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
  std::vector<std::string> paths;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT path FROM files ORDER BY path;", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return paths;
}

bool wait_for_log(const HelperProcess& helper, const std::string& fragment) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (helper.log().find(fragment) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Shutdown, FilesDbAloneHoldsTheWholeIndexHoweverTheHelperEnds) {
  struct Case {
    const char* name;
    std::function<void(HelperProcess&)> end;
  } cases[] = {
      {"QUIT", [](HelperProcess& helper) { EXPECT_EQ(helper.request("q QUIT"), "q OK"); }},
      {"end of input", [](HelperProcess& helper) { helper.close_input(); }},
      {"SIGTERM", [](HelperProcess& helper) { ::kill(helper.pid(), SIGTERM); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    TestHub hub;
    const std::string storage = tree.path("Accounts/alice.macnt/account.web");
    TempTree::write_absolute(storage + "/hello.txt", "hello");
    HelperProcess helper(tree.root(), "indexdir=idx\nliveindex=on\ndomains=*\nwatch_backend=inotify\nhub_url=" +
                                          hub.url() + "\n");
    ASSERT_TRUE(wait_for_log(helper, "[Watcher] armed ")) << helper.log();
    // A first indexing, whose connection the helper keeps for the next request.
    ASSERT_NE(helper.request("1 USER alice REQ command=searchFiles&filter=hello").find("hello.txt"),
              std::string::npos);
    // A change the watcher writes on its own kept connection.
    TempTree::write_absolute(storage + "/late.txt", "late");
    hub.wait_until(
        [](const std::vector<HubRequest>& requests) {
          for (const HubRequest& request : requests) {
            if (request.body.find("late.txt") != std::string::npos) return true;
          }
          return false;
        },
        30s);

    c.end(helper);
    EXPECT_EQ(helper.wait_exit(30s), 0);
    EXPECT_EQ(paths_in_copy_of(tree.path("Accounts/alice.macnt/idx/files.db"), tree.path("backup/files.db")),
              (std::vector<std::string>{"hello.txt", "late.txt"}));
  }
}

}  // namespace
}  // namespace norrith::testing
