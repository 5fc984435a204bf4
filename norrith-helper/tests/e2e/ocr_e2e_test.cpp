// Background recognition through the real executable: scans made by the test
// (the tops of pages of a corpus PDF rendered by pdftoppm) are found by their
// words once the queue has drained, and a helper stopped in the middle of the
// queue and started again recognises exactly the scans that were left.
#include "json.h"
#include "support/helper_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace norrith::testing {
namespace {

constexpr int kScans = 3;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The scans still marked in the index, by path; nothing when it cannot be read.
std::optional<std::set<std::string>> marked(const std::string& database) {
  sqlite3* db = nullptr;
  std::optional<std::set<std::string>> paths;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT path FROM ocr_queue WHERE state = 0", -1, &statement, nullptr) == SQLITE_OK) {
      paths.emplace();
      int rc;
      while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        paths->insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
      if (rc != SQLITE_DONE) paths.reset();
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return paths;
}

// Waits (polling) until `done` holds for the marks; false when the helper
// needed more than `limit`, which only a broken queue does.
template <typename Done>
bool wait_for_marks(const std::string& database, Done done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<std::set<std::string>> now = marked(database);
    if (now && done(*now)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The longest word of letters only on the page: one a reader of the page
// cannot miss by a stray character.
std::string longest_word(const std::string& text) {
  std::string best, word;
  for (char ch : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(ch)) != 0) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else {
      if (word.size() > best.size()) best = word;
      word.clear();
    }
  }
  return best;
}

std::set<std::string> content_search(HelperProcess& helper, const std::string& word) {
  const std::string line = helper.request("s USER alice REQ command=searchFiles&filter=" + word + "&filterField=content");
  std::set<std::string> paths;
  Json results = Json::parse(response_json_text(line), nullptr, false);
  if (!results.is_array()) return {"<bad response: " + line + ">"};
  for (const Json& entry : results) paths.insert(entry["path"].get<std::string>());
  return paths;
}

TEST(OcrQueue, ARestartInTheMiddleLosesAndRepeatsNothingAndSearchFindsTheScans) {
  const std::string original = std::string(NORRITH_CORPUS_DIR) + "/license-gpl3.pdf";
  if (!fs::exists(original) || !run("command -v pdftoppm") || !fs::exists("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata")) {
    GTEST_SKIP() << "no corpus, pdftoppm or English language data";
  }
  TempTree tree;
  const std::string storage = tree.path("Accounts/alice.macnt/account.web");
  tree.make_dir("Accounts/alice.macnt/account.web/Scans");
  std::string words[kScans];
  for (int page = 1; page <= kScans; ++page) {
    const std::string p = std::to_string(page);
    // The top of the page at 200 dpi: a few lines, so that recognition takes
    // a fraction of a second even in the idle class on a loaded machine.
    const std::string crop = " -r 200 -x 0 -y 0 -W 1700 -H 500 -f " + p + " -l " + p + " '" + original + "' ";
    ASSERT_TRUE(run("pdftoppm -gray -png -singlefile" + crop + "'" + storage + "/Scans/page-" + p + "'"));
    ASSERT_TRUE(run("pdftotext" + crop + "'" + tree.path("truth.txt") + "'"));
    words[page - 1] = longest_word(read_file(tree.path("truth.txt")));
  }
  // The queue serves the accounts of the served domains, as the watcher.
  // At nice 19: in the idle class the scans would wait for as long as the
  // machine running the tests is busy.
  const std::string config = "ocr = on\nocr_priority = nice\nliveindex = off\ndomains = *\n";
  const std::string database = storage + "/private/index/files.db";
  std::set<std::string> left;
  {
    HelperProcess helper(tree.root(), config);
    // The refresh writes the entries at once, without the scans' words.
    EXPECT_TRUE(content_search(helper, words[0]).empty());
    ASSERT_TRUE(wait_for_marks(database, [](const std::set<std::string>& m) { return m.size() < kScans; },
                               std::chrono::seconds(300)))
        << helper.log();
    helper.close_input();
    ASSERT_EQ(helper.wait_exit(std::chrono::seconds(20)), 0);
    left = *marked(database);
  }
  // Stopped with a scan in hand: the ones done stay done, the others wait.
  ASSERT_FALSE(left.empty()) << "the queue drained before the stop";
  {
    HelperProcess helper(tree.root(), config);
    ASSERT_TRUE(wait_for_marks(database, [](const std::set<std::string>& m) { return m.empty(); },
                               std::chrono::seconds(300)))
        << helper.log();
    for (int page = 1; page <= kScans; ++page) {
      EXPECT_EQ(content_search(helper, words[page - 1]).count("Scans/page-" + std::to_string(page) + ".png"), 1u)
          << words[page - 1];
    }
    // The second run recognised exactly the scans the first one left. Its
    // line comes just after the last commit.
    const std::string drained = "OCR alice: " + std::to_string(left.size()) + " pages done, 0 waiting";
    std::string log = helper.log();
    for (int i = 0; i < 200 && log.find("pages done, 0 waiting") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      log = helper.log();
    }
    EXPECT_NE(log.find(drained), std::string::npos) << log;
    EXPECT_EQ(log.find("pages done, 0 waiting"), log.rfind("pages done, 0 waiting")) << log;
    helper.close_input();
    EXPECT_EQ(helper.wait_exit(std::chrono::seconds(20)), 0);
  }
}

// The held marks of the index, by path.
std::set<std::string> held(const std::string& database) {
  std::set<std::string> paths;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT path FROM ocr_queue WHERE state = 1", -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        paths.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return paths;
}

std::size_t occurrences(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

TEST(OcrQueue, APageOverTheBoundIsSkippedOnceAndTheFileNotTriedAgainUntilItChanges) {
  const std::string original = std::string(NORRITH_CORPUS_DIR) + "/license-gpl3.pdf";
  if (!fs::exists(original) || !run("command -v pdftoppm") || !fs::exists("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata")) {
    GTEST_SKIP() << "no corpus, pdftoppm or English language data";
  }
  TempTree tree;
  const std::string storage = tree.path("Accounts/alice.macnt/account.web");
  tree.make_dir("Accounts/alice.macnt/account.web");
  // An A4 page at 300 dpi is 8.7 megapixels: over a bound of 1.
  ASSERT_TRUE(run("pdftoppm -r 300 -gray -png -singlefile -f 1 -l 1 '" + original + "' '" + storage + "/big'"));
  // No served domains: the queue learns of the account from its requests.
  const std::string config = "ocr = on\nocr_priority = nice\nliveindex = off\nocr_page_megapixels = 1\n";
  const std::string database = storage + "/private/index/files.db";
  const std::string warning = "OCR of " + storage + "/big.png: page 1 skipped (larger than ocr_page_megapixels)";
  for (int start = 0; start < 2; ++start) {
    HelperProcess helper(tree.root(), config);
    if (start == 1) {
      // Held across the restart: the next change is what brings it back.
      tree.set_mtime("Accounts/alice.macnt/account.web/big.png", 1700000000);
    }
    helper.request("s USER alice REQ command=searchFiles&filter=x&filterField=name");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline &&
           (held(database).empty() || occurrences(helper.log(), warning) < static_cast<std::size_t>(start + 1))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(held(database), std::set<std::string>{"big.png"});
    if (start == 0) {
      // The queue looks at the index again after this request's refresh
      // (every 5 s): the held file is not tried again.
      helper.request("s USER alice REQ command=searchFiles&filter=x&filterField=name");
      std::this_thread::sleep_for(std::chrono::seconds(6));
    }
    helper.close_input();
    EXPECT_EQ(helper.wait_exit(std::chrono::seconds(20)), 0);
    EXPECT_EQ(occurrences(helper.log(), warning), static_cast<std::size_t>(start + 1)) << helper.log();
  }
}

}  // namespace
}  // namespace norrith::testing
