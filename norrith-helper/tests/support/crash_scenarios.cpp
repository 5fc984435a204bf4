// Crash scenarios: one tree per scenario, changed between kill points; the
// fresh index is made in a second index folder of the same account.
#include "support/crash_scenarios.h"

#include "json.h"
#include "support/helper_process.h"
#include "support/temp_tree.h"
#include "support/test_hub.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace norrith::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAccountDir = "Accounts/alice.macnt";
constexpr int kFolders = 12;
constexpr int kFilesPerFolder = 30;

std::string storage(const TempTree& tree) { return tree.path(std::string(kAccountDir) + "/account.web"); }

void fill_tree(const TempTree& tree, std::mt19937& random, bool documents) {
  for (int folder = 0; folder < kFolders; ++folder) {
    for (int file = 0; file < kFilesPerFolder; ++file) {
      TempTree::write_absolute(storage(tree) + "/d" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt",
                               "words " + std::to_string(random()));
    }
  }
  if (!documents) return;
  int copy = 0;
  for (const auto& document : fs::directory_iterator(NORRITH_CORPUS_DIR)) {
    if (!document.is_regular_file() || document.path().extension() == ".md") continue;
    for (int folder = 0; folder < 3; ++folder) {
      fs::copy_file(document.path(), storage(tree) + "/d" + std::to_string(folder) + "/doc" + std::to_string(copy++) +
                                         document.path().extension().string());
    }
  }
}

// Every rewrite gets a time no earlier write had: the index tells changes
// apart by time, so two writes within one second would look like one.
fs::file_time_type next_write_time() {
  static const fs::file_time_type start = fs::file_time_type::clock::now() + std::chrono::hours(24);
  static std::atomic<int64_t> writes{0};
  return start + std::chrono::seconds(++writes);
}

// Adds, rewrites and removes a share of the files, and a whole folder now and then.
void churn(const TempTree& tree, std::mt19937& random) {
  for (int i = 0; i < 150; ++i) {
    std::string folder = storage(tree) + "/d" + std::to_string(random() % (kFolders + 3));
    std::string path = folder + "/f" + std::to_string(random() % (kFilesPerFolder + 10)) + ".txt";
    switch (random() % 3) {
      case 0:
        fs::remove(path);
        break;
      default:
        TempTree::write_absolute(path, "changed " + std::to_string(random()));
        fs::last_write_time(path, next_write_time());
    }
  }
  if (random() % 3 == 0) fs::remove_all(storage(tree) + "/d" + std::to_string(random() % (kFolders + 3)));
  // Folders too: one removed and made again within the second of its stamp
  // would keep its old creation time, a limit of second-grained stamps that
  // this test does not probe.
  for (const fs::directory_entry& folder : fs::directory_iterator(storage(tree))) {
    if (folder.is_directory()) fs::last_write_time(folder.path(), next_write_time());
  }
}

// The entries of a full dump through the index folder `indexdir`, sorted.
std::vector<std::string> dump(const TempTree& tree, const std::string& indexdir) {
  HelperProcess helper(tree.root(), "indexdir=" + indexdir + "\n");
  std::string line = helper.request("1 REQ {command=fetchFilesIndex;account=alice}");
  EXPECT_NE(line.find("addedCount"), std::string::npos) << line;
  Json file = Json::parse(read_file(tree.path(std::string(kAccountDir) + "/" + indexdir + "/sync_files_added.json")),
                          nullptr, false);
  std::vector<std::string> entries;
  if (!file.is_object()) return entries;
  for (const Json& entry : file["added"]) entries.push_back(entry.dump());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// One text answer of a statement on the index, from outside.
std::string query(const std::string& database, const char* sql) {
  sqlite3* db = nullptr;
  std::string result = "<cannot open>";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    result = "<none>";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      result = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

// Refreshes once (in a new process) and compares with a fresh index of the
// same tree.
void check_after_kill(const TempTree& tree) {
  std::vector<std::string> recovered = dump(tree, "idx");
  const std::string database = tree.path(std::string(kAccountDir) + "/idx/files.db");
  EXPECT_EQ(query(database, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(query(database, "SELECT count(*) FROM (SELECT path FROM files GROUP BY path HAVING count(*) > 1);"), "0");
  EXPECT_EQ(query(database, "SELECT (SELECT count(*) FROM files) - (SELECT count(*) FROM file_stamps);"), "0");
  fs::remove_all(tree.path(std::string(kAccountDir) + "/fresh"));
  std::vector<std::string> fresh = dump(tree, "fresh");
  EXPECT_FALSE(fresh.empty());
  EXPECT_EQ(recovered.size(), fresh.size());
  auto differs = std::mismatch(recovered.begin(), recovered.end(), fresh.begin(), fresh.end());
  EXPECT_TRUE(recovered == fresh) << "first difference: "
                                  << (differs.first != recovered.end() ? *differs.first : "<end>") << " vs "
                                  << (differs.second != fresh.end() ? *differs.second : "<end>");
}

// Starts the operation, waits `delay`, kills the helper.
void kill_during(const TempTree& tree, CrashScenario scenario, std::chrono::microseconds delay, std::mt19937& random,
                 TestHub& hub) {
  if (scenario == CrashScenario::WatcherBurst) {
    HelperProcess helper(tree.root(), "indexdir=idx\nliveindex=on\ndomains=*\nhub_url=" + hub.url() + "\n");
    auto deadline = Clock::now() + 10s;
    while (helper.log().find("[Watcher] armed ") == std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    churn(tree, random);
    std::this_thread::sleep_for(delay);
    return;  // SIGKILL
  }
  HelperProcess helper(tree.root(), "indexdir=idx\n");
  helper.send("1 REQ {command=searchFiles;account=alice;filter=words}");
  std::this_thread::sleep_for(delay);
}  // SIGKILL

// How long the operation takes when left alone: the span the kill points are drawn from.
std::chrono::microseconds measure(const TempTree& tree, CrashScenario scenario) {
  auto start = Clock::now();
  if (scenario == CrashScenario::WatcherBurst) return std::chrono::microseconds(1500000);  // debounce and the burst
  HelperProcess helper(tree.root(), "indexdir=idx\n");
  helper.request("1 REQ {command=searchFiles;account=alice;filter=words}");
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

}  // namespace

void run_crash_scenario(CrashScenario scenario, int kill_points, uint32_t seed) {
  std::mt19937 random(seed);
  TempTree tree;
  TestHub hub;
  fill_tree(tree, random, scenario == CrashScenario::FirstIndexingWithDocuments);
  const std::string index_dir = tree.path(std::string(kAccountDir) + "/idx");
  if (scenario == CrashScenario::FirstIndexingWithDocuments) fs::remove_all(index_dir);
  std::chrono::microseconds span = measure(tree, scenario);
  for (int point = 0; point < kill_points; ++point) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", kill point " + std::to_string(point));
    if (scenario == CrashScenario::FirstIndexingWithDocuments) fs::remove_all(index_dir);
    if (scenario == CrashScenario::RefreshWithManyChanges) churn(tree, random);
    std::chrono::microseconds delay(static_cast<int64_t>(random() % static_cast<uint32_t>(span.count() + 1)));
    kill_during(tree, scenario, delay, random, hub);
    check_after_kill(tree);
  }
}

}  // namespace norrith::testing

namespace norrith::testing {

void run_contending_writers(std::chrono::milliseconds duration, uint32_t seed) {
  std::mt19937 random(seed);
  TempTree tree;
  fill_tree(tree, random, false);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  auto refresh_loop = [&] {
    HelperProcess helper(tree.root(), "indexdir=idx\n");
    while (!stop) {
      std::string line = helper.request("1 REQ {command=searchFiles;account=alice;filter=words}");
      if (line.find(" RESP ") != std::string::npos) ++answered;
    }
  };
  std::thread first(refresh_loop);
  std::thread second(refresh_loop);
  auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    churn(tree, random);
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  first.join();
  second.join();
  EXPECT_GT(answered.load(), 2);
  check_after_kill(tree);
}

}  // namespace norrith::testing
