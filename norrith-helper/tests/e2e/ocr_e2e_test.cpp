// Background recognition through the real executable: scans made by the test
// (the tops of pages of a corpus PDF rendered by pdftoppm) are found by their
// words once the queue has drained, a helper stopped in the middle of the
// queue and started again recognises exactly the scans that were left, the
// words of a scan reach the hub with the watcher on, and the engine is
// loaded once.
#include "json.h"
#include "support/helper_process.h"
#include "support/temp_tree.h"
#include "support/test_hub.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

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

// Marks are made whatever `ocr` says; the PDF reader of the extractor's
// worker says when a PDF has no page to recognise, and its entry is then
// not queued at all.
TEST(OcrQueue, APdfWhosePagesAllHaveTextIsNotQueued) {
  const std::string original = std::string(NORRITH_CORPUS_DIR) + "/license-gpl3.pdf";
  if (!fs::exists(original)) GTEST_SKIP() << "no corpus";
  TempTree tree;
  const std::string storage = tree.path("Accounts/alice.macnt/account.web");
  tree.make_dir("Accounts/alice.macnt/account.web/Docs");
  fs::copy_file(original, storage + "/Docs/licence.pdf");
  tree.write("Accounts/alice.macnt/account.web/Docs/photo.png", "png bytes");
  HelperProcess helper(tree.root(), "ocr = off\nliveindex = off\n");
  helper.request("s USER alice REQ command=searchFiles&filter=x&filterField=name");
  EXPECT_EQ(marked(storage + "/private/index/files.db"), std::set<std::string>{"Docs/photo.png"});
  // Its words are stored as before.
  EXPECT_EQ(content_search(helper, "warranty"), std::set<std::string>{"Docs/licence.pdf"});
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(std::chrono::seconds(20)), 0);
}

constexpr const char* kEnglishData = "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata";

// The top of a corpus PDF's page as a scan at `png` (".png" added), and the
// longest word of its text; "" when the tools or data are missing.
std::string make_scan(TempTree& tree, const std::string& png, int page) {
  const std::string original = std::string(NORRITH_CORPUS_DIR) + "/license-gpl3.pdf";
  if (!fs::exists(original) || !run("command -v pdftoppm") || !fs::exists(kEnglishData)) return {};
  const std::string p = std::to_string(page);
  const std::string crop = " -r 200 -x 0 -y 0 -W 1700 -H 500 -f " + p + " -l " + p + " '" + original + "' ";
  if (!run("pdftoppm -gray -png -singlefile" + crop + "'" + png + "'") ||
      !run("pdftotext" + crop + "'" + tree.path("truth.txt") + "'")) {
    return {};
  }
  return longest_word(read_file(tree.path("truth.txt")));
}

// The upserts of `path` in the hub's messages for `account`, in order.
std::vector<Json> upserts_of(const std::vector<HubRequest>& requests, const std::string& account,
                             const std::string& path) {
  std::vector<Json> found;
  for (const HubRequest& request : requests) {
    Json message = Json::parse(request.body, nullptr, false);
    if (!message.is_object() || message.value("account", "") != account) continue;
    for (const Json& entry : message["payload"]["upserts"]) {
      if (entry.value("path", "") == path) found.push_back(entry);
    }
  }
  return found;
}

TEST(OcrQueue, AScansWordsReachTheHubOnceAsAnUpsertOfItsEntry) {
  TempTree tree;
  const std::string storage = tree.path("Accounts/alice.macnt/account.web");
  tree.make_dir("Accounts/alice.macnt/account.web/Scans");
  tree.make_dir("Accounts/alice.macnt/account.web/Docs");
  const std::string word = make_scan(tree, storage + "/Scans/page-1", 1);
  if (word.empty()) GTEST_SKIP() << "no corpus, pdftoppm or English language data";
  TestHub hub;
  HelperProcess helper(tree.root(), "ocr = on\nocr_priority = nice\nliveindex = on\ndomains = *\nwatch_backend = inotify\n"
                                    "hub_url = " + hub.url() + "\n");
  // The request's refresh writes the entry without the scan's words and
  // marks it; the watcher publishes no refresh.
  EXPECT_TRUE(content_search(helper, word).empty());
  const std::string database = storage + "/private/index/files.db";
  ASSERT_TRUE(wait_for_marks(database, [](const std::set<std::string>& m) { return m.empty(); },
                             std::chrono::seconds(300)))
      << helper.log();
  // A change made after the recognition is published after its
  // announcement: once it has arrived, so has anything the queue sent.
  TempTree::write_absolute(storage + "/Docs/after.txt", "after");
  const auto after_arrived = [](const std::vector<HubRequest>& requests) {
    return !upserts_of(requests, "alice", "Docs/after.txt").empty();
  };
  const std::vector<HubRequest> requests = hub.wait_until(after_arrived, std::chrono::seconds(30));
  ASSERT_TRUE(after_arrived(requests)) << helper.log();
  const std::vector<Json> announced = upserts_of(requests, "alice", "Scans/page-1.png");
  ASSERT_EQ(announced.size(), 1u) << helper.log();
  // In the form of the watcher's own upserts, with the values of the entry
  // as a search now gives it, found by the recognised word.
  const Json change = upserts_of(requests, "alice", "Docs/after.txt").front();
  for (const auto& [key, value] : change.items()) EXPECT_TRUE(announced[0].contains(key)) << key;
  EXPECT_EQ(announced[0].size(), change.size()) << announced[0].dump();
  const std::string line =
      helper.request("s USER alice REQ command=searchFiles&filter=" + word + "&filterField=content");
  const Json results = Json::parse(response_json_text(line), nullptr, false);
  ASSERT_TRUE(results.is_array() && results.size() == 1) << line;
  for (const auto& [key, value] : results[0].items()) EXPECT_EQ(announced[0].value(key, Json()), value) << key;
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(std::chrono::seconds(20)), 0);
}

// Opens of a file, seen by inotify. Its closes are watched too: inotify
// folds an event into the same one just before it, so two opens in a row
// would show as one.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
  }
  ~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The opens since the last call.
  int take() {
    int opens = 0;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return opens;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++opens;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

TEST(OcrQueue, TheEngineIsLoadedOnceForTheHelperAndItsWorkers) {
  TempTree tree;
  const std::string storage = tree.path("Accounts/alice.macnt/account.web");
  tree.make_dir("Accounts/alice.macnt/account.web");
  if (make_scan(tree, storage + "/page-1", 1).empty()) GTEST_SKIP() << "no corpus, pdftoppm or English language data";
  // A copy of the language data that no other process reads.
  tree.make_dir("tessdata");
  const std::string data = tree.path("tessdata/eng.traineddata");
  fs::copy_file(kEnglishData, data);
  OpenCounter opens(data);
  ASSERT_TRUE(opens.ok());
  // What one load of the engine opens.
  {
    tesseract::TessBaseAPI api;
    ASSERT_EQ(api.Init(tree.path("tessdata").c_str(), "eng", tesseract::OEM_LSTM_ONLY), 0);
  }
  const int one_load = opens.take();
  ASSERT_GT(one_load, 0);
  LaunchOptions options;
  options.environment = {{"TESSDATA_PREFIX", tree.path("tessdata")}};
  HelperProcess helper(tree.root(), "ocr = on\nocr_priority = nice\nliveindex = off\ndomains = *\n", options);
  helper.request("s USER alice REQ command=searchFiles&filter=x&filterField=name");
  // Recognised: the worker holds the engine.
  ASSERT_TRUE(wait_for_marks(storage + "/private/index/files.db",
                             [](const std::set<std::string>& m) { return m.empty(); }, std::chrono::seconds(300)))
      << helper.log();
  EXPECT_NE(helper.log().find("OCR on: languages eng"), std::string::npos) << helper.log();
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(std::chrono::seconds(20)), 0);
  EXPECT_EQ(opens.take(), one_load);
}

}  // namespace
}  // namespace norrith::testing
