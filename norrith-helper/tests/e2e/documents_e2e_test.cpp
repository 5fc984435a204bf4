// Real and hostile documents through the real executable: content search on
// the demo tree, and documents built to exhaust or crash a parser.
#include "index/test_files.h"
#include "json.h"
#include "support/helper_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace norrith::testing {
namespace {

// The account travels in the USER part of the line and not in the payload. The filter is inserted
// unencoded, so callers pass other than plain words percent-encoded, as the Greek one below. A
// response that is not an array comes back as a single made-up path, which shows the line when
// whole sets are compared.
std::set<std::string> search_paths(HelperProcess& helper, const std::string& account, const std::string& filter,
                                   const std::string& field) {
  std::string line = helper.request("s USER " + account + " REQ command=searchFiles&filter=" + filter +
                                    "&filterField=" + field);
  std::set<std::string> paths;
  Json results = Json::parse(response_json_text(line), nullptr, false);
  if (!results.is_array()) return {"<bad response: " + line + ">"};
  for (const Json& entry : results) paths.insert(entry["path"].get<std::string>());
  return paths;
}

TEST(Documents, ContentSearchFindsWordsOfEveryFormatInTheDemoTree) {
  TempTree tree;
  // The helper works on a copy, so the index it writes does not end up in the source tree.
  fs::copy(std::string(NORRITH_SOURCE_DIR) + "/examples/server", tree.root(), fs::copy_options::recursive);
  HelperProcess helper(tree.root(), "");
  struct Case {
    const char* account;
    const char* word;
    const char* path;
  } cases[] = {
      {"demo", "quarterly", "Documents/quarterly-report.docx"},
      {"demo", "januar", "Documents/budget-2024.xlsx"},
      {"demo", "apache", "Documents/license-overview.pptx"},
      {"demo", "copyleft", "Documents/license-gpl3.pdf"},
      {"demo", "dateiverwaltung", "Notes/notizen-umlaute.txt"},
      {"demo", "monday", "Entw\xC3\xBCrfe/Plan.txt"},
      {"anna@example.org", "%CE%BC%CE%B7%CE%BD", "Greek/greek-messages.pdf"},
  };
  for (const Case& c : cases) {
    // Only the named path is looked for; other demo files may hold the word too.
    std::set<std::string> found = search_paths(helper, c.account, c.word, "content");
    EXPECT_EQ(found.count(c.path), 1u) << c.word << " in " << c.path;
  }
  // Sharing fields of the demo's sidecar travel with the entry.
  std::string line = helper.request("r USER demo REQ command=searchFiles&filter=quarterly&filterField=name");
  // The acl is JSON text inside a JSON entry inside the quoted data value, hence the three
  // backslashes before its inner quotation marks.
  EXPECT_NE(line.find(R"(\"acl\":\"[{\\\"identity\\\":\\\"anna@example.org\\\",\\\"rights\\\":\\\"read\\\"})"),
            std::string::npos)
      << line;
  // Locks travel in the entries that sync ships for new paths.
  helper.request("f USER demo REQ command=fetchFilesIndex&knownPaths=Notes");
  // No indexdir is set in this test, so the index lies in the default place below the account's
  // storage.
  Json shipped = Json::parse(read_file(tree.path("Accounts/demo.macnt/account.web/private/index/sync_files_added.json")));
  bool found = false;
  for (const Json& entry : shipped["added"]) {
    if (entry["path"] != "Documents/quarterly-report.docx") continue;
    // Without this flag the test would also pass if the document were not shipped at all.
    found = true;
    EXPECT_EQ(entry["locks"], R"([{"expires":"29991231T235959Z","id":"1","owner":"demo","type":"write"}])");
  }
  EXPECT_TRUE(found);
}

// Every document here must leave its own entry searchable and the helper running. For the two docx
// files the word itself must still be found, for broken.pdf and slides.pptx the entry by extension
// or name is enough, and open.txt must keep its text despite its sidecar.
TEST(Documents, HostileDocumentsCostTheirKeywordsOnly) {
  TempTree tree;
  std::string storage = tree.path("Accounts/alice.macnt/account.web");
  fs::create_directories(storage);
  // A docx that inflates past the 64 MiB member cap, one with 100 000 tiny members, a pptx
  // with 20 000 slides, a PDF whose cross-reference table is garbage, and a
  // sidecar of 5 MiB of unclosed tags.
  test::write_zip(storage + "/bomb.docx", {{"word/document.xml", "<w:t>bomb</w:t>" + std::string(80 << 20, ' ')}});
  // The member with the text comes last, behind all the small ones, so it is found only if the
  // reader gets past 100 000 others.
  std::vector<test::ZipMember> tiny;
  for (int i = 0; i < 100000; ++i) tiny.push_back({"m" + std::to_string(i), "x"});
  tiny.push_back({"word/document.xml", "<w:t>tiny</w:t>"});
  test::write_zip(storage + "/tiny.docx", tiny);
  std::vector<test::ZipMember> slides;
  for (int i = 0; i < 20000; ++i) slides.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml", "<a:t>s</a:t>"});
  test::write_zip(storage + "/slides.pptx", slides);
  test::write_file(storage + "/broken.pdf",
                   "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\nxref\n0 3\ngarbage\ntrailer << /Size 3 "
                   "/Root 1 0 R >>\nstartxref\n9999999\n%%EOF\n");
  test::write_file(storage + "/open.txt", "fine text");
  std::string tags;
  while (tags.size() < (5u << 20)) tags += "<ACL><subKey key=\"a\"><locks><elem ";
  test::write_file(storage + "/open.txt.meta", tags);

  // Started only after all files are written, so the first search already meets all of them.
  HelperProcess helper(tree.root(), "indexdir=idx\n");
  EXPECT_EQ(search_paths(helper, "alice", "bomb", "content"), std::set<std::string>{"bomb.docx"});
  EXPECT_EQ(search_paths(helper, "alice", "tiny", "content"), std::set<std::string>{"tiny.docx"});
  EXPECT_EQ(search_paths(helper, "alice", "fine", "content"), std::set<std::string>{"open.txt"});
  std::set<std::string> all = search_paths(helper, "alice", "pdf", "ext");
  EXPECT_EQ(all, std::set<std::string>{"broken.pdf"});
  EXPECT_EQ(search_paths(helper, "alice", "slides", "name"), std::set<std::string>{"slides.pptx"});
  // The same process that read all these documents must still answer.
  EXPECT_EQ(helper.request("i INTF"), "i INTF 1");
}

}  // namespace
}  // namespace norrith::testing
