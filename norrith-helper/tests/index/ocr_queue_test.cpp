// The background recognition queue on a real index: marks made and removed
// with the entries, a file or entry that changes while it is recognised,
// pages skipped, failures, and an index made before the queue existed. The
// recognition itself is replaced by a function of the test, so that the
// file can be changed exactly while it "runs".
#include "index/test_files.h"
#include "index/ocr_queue.h"
#include "index/ocr_runner.h"
#include "support/account_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace norrith::testing {
namespace {

class OcrQueueTest : public AccountFixture {
 protected:
  // One column of every row the query gives.
  std::vector<std::string> column(const std::string& sql) const {
    std::vector<std::string> values;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
          const unsigned char* text = sqlite3_column_text(statement, 0);
          values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return values;
  }

  // path -> state of every mark.
  std::map<std::string, std::string> marks() const {
    std::map<std::string, std::string> out;
    for (const std::string& row : column("SELECT path || '=' || state FROM ocr_queue")) {
      out[row.substr(0, row.find('='))] = row.substr(row.find('=') + 1);
    }
    return out;
  }

  std::string text_of(const std::string& path) const {
    std::vector<std::string> text = column("SELECT content_text FROM files WHERE path = '" + path + "'");
    return text.empty() ? "<no row>" : text[0];
  }

  // Drains the queue with `recognise` standing in for the engine; what was
  // asked and announced is recorded.
  OcrDrain drain(const std::function<OcrAnswer(const std::string& path)>& recognise) {
    OcrRecognise stand_in = [&](std::string_view, std::string_view, std::string_view name, std::string_view) {
      const std::string path = std::string(name).substr(storage().size() + 1);
      asked.push_back(path);
      return recognise(path);
    };
    OcrAnnounce announce = [&](const std::string& who, const std::string& path, Json entry) {
      EXPECT_EQ(who, account);
      EXPECT_EQ(entry["path"], path);
      announced.push_back(path);
    };
    std::atomic<bool> stop{false};
    return drain_ocr_queue(config, {account, storage()}, stand_in, announce, stop, progress);
  }

  static OcrAnswer done(const std::string& text, uint32_t pages = 1) {
    OcrAnswer answer;
    answer.status = OcrStatus::Done;
    answer.outcome.text = text;
    answer.outcome.pages_read = pages;
    return answer;
  }

  std::vector<std::string> asked, announced;
  OcrProgress progress;
};

// A PDF of a page of text (a standard font, nothing embedded; longer than
// the part its keywords are taken from) and, when `with_blank_page`, a page
// without text, as a scan's page is.
std::string text_pdf(bool with_blank_page) {
  std::string text = "BT /F1 8 Tf 10 3190 Td 10 TL";
  for (int line = 0; line < 300; ++line) {
    text += " (harbour lighthouse keepers gather at noon, tide w" + std::to_string(line) + ") '";
  }
  text += " ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      with_blank_page ? "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>" : "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 3200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  if (with_blank_page) objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] >>");
  return test::pdf_of_objects(objects);
}

TEST_F(OcrQueueTest, MarksFollowTheEntriesAndTheWordsLandBesideTheTextLayer) {
  write("scan.png", "png bytes");
  write("notes.txt", "plain words");
  make_dir("album.jpg");  // a folder named like a scan
  make_dir("Docs");
  write("Docs/licence.pdf", text_pdf(true));
  write("Docs/text-only.pdf", text_pdf(false));  // no page to recognise: never marked
  write("gone.tiff", "tiff bytes");
  refresh();
  EXPECT_EQ(marks(), (std::map<std::string, std::string>{
                         {"scan.png", "0"}, {"album.jpg", "0"}, {"Docs/licence.pdf", "0"}, {"gone.tiff", "0"}}));
  remove("gone.tiff");
  refresh();
  EXPECT_FALSE(marks().contains("gone.tiff"));

  const std::string layer_text = text_of("Docs/licence.pdf");
  ASSERT_FALSE(layer_text.empty());
  EXPECT_EQ(drain([](const std::string& path) { return done(path == "scan.png" ? "harbour lighthouse" : "stamped"); }),
            OcrDrain::Drained);
  EXPECT_EQ(asked, (std::vector<std::string>{"Docs/licence.pdf", "scan.png"}));
  // The folder is never read: held until its entry is written anew.
  EXPECT_EQ(marks(), (std::map<std::string, std::string>{{"album.jpg", "1"}}));
  EXPECT_EQ(text_of("scan.png"), "harbour lighthouse");
  // The text layer's words stay; the recognised ones come beside them.
  const std::string pdf_text = text_of("Docs/licence.pdf");
  EXPECT_NE(pdf_text.find(layer_text.substr(0, layer_text.find(' '))), std::string::npos);
  EXPECT_NE(pdf_text.find("stamped"), std::string::npos);
  EXPECT_EQ(announced, (std::vector<std::string>{"Docs/licence.pdf", "scan.png"}));
  EXPECT_EQ(progress.pages_done(account), 2u);

  // Done is done: nothing is asked again until the file changes.
  asked.clear();
  refresh();
  drain([](const std::string&) { return done("again"); });
  EXPECT_TRUE(asked.empty());
  write("scan.png", "new png bytes");
  set_mtime("scan.png", 1700000100);
  refresh();
  EXPECT_EQ(marks(), (std::map<std::string, std::string>{{"album.jpg", "1"}, {"scan.png", "0"}}));
  drain([](const std::string&) { return done("tugboat"); });
  EXPECT_EQ(text_of("scan.png"), "tugboat");
}

TEST_F(OcrQueueTest, AFileChangedWhileRecognisedIsNotWrittenWithStaleText) {
  struct Case {
    const char* name;
    bool refresh_during;  // the index learns of the change before the words come back
  } cases[] = {{"changed on disk only", false}, {"entry written anew", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("scan.png", "first version");
    set_mtime("scan.png", 1700000000);
    refresh();
    asked.clear();
    EXPECT_EQ(drain([&](const std::string&) {
                write("scan.png", "second version, longer");
                if (c.refresh_during) refresh();
                return done("stale words");
              }),
              OcrDrain::Drained);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(text_of("scan.png").find("stale"), std::string::npos);
    // Without the refresh the mark waits for the entry's new version; with
    // it, the new version is marked already.
    EXPECT_EQ(marks()["scan.png"], c.refresh_during ? "0" : "1");
    refresh();
    EXPECT_EQ(marks()["scan.png"], "0");
    drain([](const std::string&) { return done("fresh words"); });
    EXPECT_EQ(text_of("scan.png"), "fresh words");
    EXPECT_TRUE(marks().empty());
  }
}

TEST_F(OcrQueueTest, SkippedPagesAndFailuresHoldTheFileUntilItChanges) {
  write("big.tiff", "tiff");
  write("broken.png", "png");
  refresh();
  EXPECT_EQ(drain([](const std::string& path) {
              if (path == "broken.png") return OcrAnswer{OcrStatus::Failed, {}};
              OcrAnswer answer = done("page one words");
              answer.outcome.skipped.push_back({2, OcrSkip::Memory});
              return answer;
            }),
            OcrDrain::Drained);
  // The pages that were read count; the file is held, not asked again.
  EXPECT_EQ(text_of("big.tiff"), "page one words");
  EXPECT_EQ(text_of("broken.png"), "");
  EXPECT_EQ(marks(), (std::map<std::string, std::string>{{"big.tiff", "1"}, {"broken.png", "1"}}));
  asked.clear();
  drain([](const std::string&) { return done("x"); });
  EXPECT_TRUE(asked.empty());
  // Once it changes it is tried again.
  write("broken.png", "png, mended");
  set_mtime("broken.png", 1700000100);
  refresh();
  drain([](const std::string&) { return done("mended"); });
  EXPECT_EQ(asked, std::vector<std::string>{"broken.png"});
  EXPECT_EQ(text_of("broken.png"), "mended");
  // Unavailable recognition leaves the mark waiting.
  write("later.jpg", "jpg");
  refresh();
  EXPECT_EQ(drain([](const std::string&) { return OcrAnswer{}; }), OcrDrain::Unavailable);
  EXPECT_EQ(marks()["later.jpg"], "0");
}

TEST_F(OcrQueueTest, AnIndexMadeBeforeTheQueueGetsItWithItsScansMarked) {
  write("scan.jpeg", "jpeg");
  write("notes.txt", "words");
  refresh();
  // The same rows in a database of the tables as they were before the queue.
  store.let_go_kept();
  const std::string old = database_path() + ".old";
  run_on_index(
      "ATTACH '" + old + "' AS old;"
      "CREATE VIRTUAL TABLE old.files USING fts5("
      "path, name, extension, is_directory UNINDEXED, size UNINDEXED, "
      "date_modified UNINDEXED, date_created UNINDEXED, acl UNINDEXED, access_key UNINDEXED, "
      "content_keywords, parent_path UNINDEXED, locks UNINDEXED, content_text, "
      "tokenize = 'unicode61 remove_diacritics 2');"
      "CREATE TABLE old.file_stamps(path TEXT PRIMARY KEY NOT NULL, "
      "date_modified TEXT NOT NULL, meta_modified TEXT NOT NULL, row_id INTEGER NOT NULL) WITHOUT ROWID;"
      "INSERT INTO old.files(rowid, path, name, extension, is_directory, size, date_modified, date_created, acl, "
      "access_key, content_keywords, parent_path, locks, content_text) SELECT rowid, path, name, extension, "
      "is_directory, size, date_modified, date_created, acl, access_key, content_keywords, parent_path, locks, "
      "content_text FROM files;"
      "INSERT INTO old.file_stamps SELECT * FROM file_stamps;");
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database_path() + suffix);
  std::filesystem::rename(old, database_path());
  const std::vector<std::string> rowids = column("SELECT rowid FROM files ORDER BY rowid");
  ASSERT_FALSE(rowids.empty());
  ASSERT_TRUE(column("SELECT name FROM sqlite_master WHERE name LIKE 'ocr%' OR name = 'sqlite_sequence'").empty());
  LogCapture log;
  refresh();
  EXPECT_EQ(column("SELECT rowid FROM files ORDER BY rowid"), rowids);  // kept, not rebuilt
  EXPECT_EQ(log.text().find("rebuilding"), std::string::npos) << log.text();
  EXPECT_EQ(marks(), (std::map<std::string, std::string>{{"scan.jpeg", "0"}}));
}

// The progress lines an account's drain gives: one per interval while there
// is work, and exactly one saying the queue is empty.
TEST(OcrProgressTest, OneLineWhenTheQueueEmpties) {
  LogCapture log;
  OcrProgress progress(std::chrono::seconds(0));
  progress.started("alice", 2);
  progress.document_done("alice", 1, 1);
  progress.document_done("alice", 2, 0);
  progress.drained("alice");
  progress.drained("alice");
  const std::string text = log.text();
  const std::string empty = "OCR alice: 3 pages done, 0 waiting";
  EXPECT_NE(text.find("OCR alice: 1 pages done, 1 waiting"), std::string::npos) << text;
  EXPECT_NE(text.find(empty), std::string::npos) << text;
  EXPECT_EQ(text.find(empty), text.rfind(empty)) << text;
}

}  // namespace
}  // namespace norrith::testing
