// A storage tree its user filled with hostile entries, through the real
// executable: links leading out of the storage, links inside it, the three
// link settings, paths past PATH_MAX, FIFOs in place of documents and
// sidecars, and folders whose own metadata cannot be read.
#include "json.h"
#include "support/helper_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace norrith::testing {
namespace {

using Paths = std::set<std::string>;

const char* const kSidecar =
    "<meta><ACL><subKey key=\"bob\">rw</subKey></ACL><accessPwd/><key>k-123</key></meta>";
const char* const kSidecarAcl = R"([{"identity":"bob","rights":"rw"}])";

// Every entry of a full dump, by path.
std::map<std::string, Json> dumped(HelperProcess& helper, const std::string& index_dir) {
  std::string line = helper.request("d REQ {command=fetchFilesIndex;account=alice}");
  EXPECT_NE(line.find("addedCount"), std::string::npos) << line;
  std::map<std::string, Json> entries;
  Json file = Json::parse(read_file(index_dir + "/sync_files_added.json"), nullptr, false);
  if (file.is_discarded()) return entries;
  for (const Json& entry : file["added"]) entries[entry["path"].get<std::string>()] = entry;
  return entries;
}

Paths paths_of(const std::map<std::string, Json>& entries) {
  Paths paths;
  for (const auto& [path, entry] : entries) paths.insert(path);
  return paths;
}

Paths search(HelperProcess& helper, const std::string& filter, const std::string& field) {
  std::string line =
      helper.request("s USER alice REQ command=searchFiles&filter=" + filter + "&filterField=" + field);
  Json results = Json::parse(response_json_text(line), nullptr, false);
  if (!results.is_array()) return {"<bad response: " + line + ">"};
  Paths paths;
  for (const Json& entry : results) paths.insert(entry["path"].get<std::string>());
  return paths;
}

void link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

class StorageAccess : public ::testing::Test {
 protected:
  StorageAccess() {
    TempTree::write_absolute(storage + "/Docs/report.txt", "quarterly figures");
    TempTree::write_absolute(bob + "/secret.txt", "bobsecret words");
    TempTree::write_absolute(bob + "/secret.txt.meta", kSidecar);
    TempTree::write_absolute(tree.path("outside/o.txt"), "outside words");
  }

  TempTree tree;
  std::string storage = tree.path("Accounts/alice.macnt/account.web");
  std::string bob = tree.path("Accounts/bob.macnt/account.web");
  std::string index_dir = tree.path("Accounts/alice.macnt/idx");
};

// Measured before: /etc/passwd's text answered a content search, bob's files
// and access keys showed in alice's results, and a link to "/" sent the walk
// through /proc without end.
TEST_F(StorageAccess, LinksLeadingOutOfTheStorageAreNoEntriesLinksInsideWork) {
  // Seven links lead out: Docs/bob.txt is met twice, below Docs and below Shortcut.
  link("/", storage + "/root");
  link("/etc", storage + "/etc");
  link("/etc/passwd", storage + "/passwd.txt");
  link(bob, storage + "/link_bob");
  link("..", storage + "/up");                     // the account folder, beside the storage
  link("../../bob.macnt/account.web/secret.txt", storage + "/Docs/bob.txt");
  link("Docs", storage + "/Shortcut");             // inside: entries below it as below Docs
  link("Docs/report.txt", storage + "/Inner.txt");
  link("../Docs", storage + "/Docs/Again");        // inside, but back up the tree: an entry, not walked
  HelperProcess helper(tree.root(), "indexdir=idx\n");

  const std::map<std::string, Json> entries = dumped(helper, index_dir);
  EXPECT_EQ(paths_of(entries), (Paths{"Docs", "Docs/report.txt", "Docs/Again", "Shortcut", "Shortcut/report.txt",
                                      "Shortcut/Again", "Inner.txt"}));
  EXPECT_EQ(search(helper, "root", "content"), Paths{});
  EXPECT_EQ(search(helper, "bobsecret", "content"), Paths{});
  EXPECT_EQ(search(helper, "quarterly", "content"), (Paths{"Docs/report.txt", "Shortcut/report.txt", "Inner.txt"}));
  ASSERT_EQ(entries.count("Shortcut"), 1u);
  EXPECT_EQ(entries.at("Shortcut")["is_directory"], 1);
  const std::string log = helper.log();
  EXPECT_NE(log.find("Links leading outside the storage not followed: 7\n"), std::string::npos) << log;
}

// `follow_links`: "all" follows every link as before, "none" none; the
// default keeps to the storage.
TEST_F(StorageAccess, TheLinkSettingChoosesWhichLinksAreFollowed) {
  link(tree.path("outside"), storage + "/Ext");
  link("Docs", storage + "/Shortcut");
  struct Case {
    const char* setting;
    Paths expected;
    bool logs_left_out;
  } cases[] = {
      {"", {"Docs", "Docs/report.txt", "Shortcut", "Shortcut/report.txt"}, true},
      {"follow_links=storage\n", {"Docs", "Docs/report.txt", "Shortcut", "Shortcut/report.txt"}, true},
      {"follow_links=all\n",
       {"Docs", "Docs/report.txt", "Shortcut", "Shortcut/report.txt", "Ext", "Ext/o.txt"},
       false},
      {"follow_links=none\n", {"Docs", "Docs/report.txt"}, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(index_dir);
    HelperProcess helper(tree.root(), std::string("indexdir=idx\n") + c.setting);
    const std::size_t earlier_log = helper.log().size();  // the log file outlives each process
    EXPECT_EQ(paths_of(dumped(helper, index_dir)), c.expected) << c.setting;
    const bool logged = helper.log().find("Links leading outside the storage not followed: 1\n", earlier_log) !=
                        std::string::npos;
    EXPECT_EQ(logged, c.logs_left_out) << c.setting;
  }
}

// A document and its sidecar below a path of more than 4096 bytes keep their
// keywords and sharing fields: they are read relative to their folder.
TEST_F(StorageAccess, EntriesPastPathMaxKeepTheirSharingFieldsAndKeywords) {
  const std::string level(250, 'l');
  int folder = ::open(storage.c_str(), O_RDONLY | O_DIRECTORY);
  std::string relative;
  for (int depth = 0; depth < 20 && folder >= 0; ++depth) {
    ::mkdirat(folder, level.c_str(), 0755);
    int child = ::openat(folder, level.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(folder);
    folder = child;
    relative += (relative.empty() ? "" : "/") + level;
  }
  ASSERT_GE(folder, 0);
  ASSERT_GT(storage.size() + relative.size(), 4096u);
  for (auto [name, text] : {std::pair{"deep.txt", "deepword here"}, std::pair{"deep.txt.meta", kSidecar}}) {
    int file = ::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    ::close(file);
  }
  ::close(folder);

  HelperProcess helper(tree.root(), "indexdir=idx\n");
  EXPECT_EQ(search(helper, "deepword", "content"), Paths{relative + "/deep.txt"});
  const std::map<std::string, Json> entries = dumped(helper, index_dir);
  ASSERT_EQ(entries.count(relative + "/deep.txt"), 1u);
  const Json& deep = entries.at(relative + "/deep.txt");
  EXPECT_EQ(deep["acl"], kSidecarAcl);
  EXPECT_EQ(deep["access_key"], "k-123");
  // rm walks relative to open folders, so it can remove what no path names.
  EXPECT_EQ(std::system(("rm -rf '" + storage + "/" + level + "'").c_str()), 0);
}

// Measured before: a FIFO sidecar blocked the helper for good. FIFOs give
// what unreadable files give.
TEST_F(StorageAccess, FifosInPlaceOfDocumentsAndSidecarsDoNotBlock) {
  ASSERT_EQ(::mkfifo((storage + "/x.txt").c_str(), 0644), 0);
  TempTree::write_absolute(storage + "/y.txt", "ywords");
  ASSERT_EQ(::mkfifo((storage + "/y.txt.meta").c_str(), 0644), 0);
  TempTree::write_absolute(storage + "/z.txt", "zwords");
  TempTree::write_absolute(storage + "/z.txt.meta", kSidecar);
  HelperProcess helper(tree.root(), "indexdir=idx\n");

  const std::map<std::string, Json> entries = dumped(helper, index_dir);
  ASSERT_EQ(paths_of(entries), (Paths{"Docs", "Docs/report.txt", "x.txt", "y.txt", "z.txt"}));
  EXPECT_EQ(entries.at("x.txt")["content_keywords"], "");
  EXPECT_EQ(entries.at("x.txt")["acl"], "[]");  // no sidecar at all
  EXPECT_EQ(entries.at("y.txt")["acl"], "");    // a sidecar that cannot be read
  EXPECT_EQ(entries.at("y.txt")["access_key"], "");
  EXPECT_EQ(entries.at("y.txt")["content_keywords"], "ywords");
  EXPECT_EQ(entries.at("z.txt")["acl"], kSidecarAcl);
  EXPECT_EQ(helper.request("i INTF"), "i INTF 1");
}

// A folder that is listed but whose own metadata cannot be read (its parent
// is readable, not searchable) keeps its entries, like a folder that cannot
// be listed. Root reads everything, so the helper runs as nobody.
TEST_F(StorageAccess, AFolderWhoseMetadataCannotBeReadKeepsItsEntries) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  constexpr unsigned kNobody = 65534;
  ::chmod(tree.root().c_str(), 0755);
  TempTree::write_absolute(storage + "/Parent/Child/a.txt", "x");
  fs::create_directories(tree.path("Helpers/norrith-helper"));
  ::chown(tree.path("Helpers/norrith-helper").c_str(), kNobody, kNobody);
  ::chown(tree.path("Accounts/alice.macnt").c_str(), kNobody, kNobody);
  HelperProcess helper(tree.root(), "indexdir=idx\n", kNobody);
  const Paths all = {"Docs", "Docs/report.txt", "Parent", "Parent/Child", "Parent/Child/a.txt"};
  EXPECT_EQ(paths_of(dumped(helper, index_dir)), all);

  ::chmod((storage + "/Parent").c_str(), 0744);  // listable by nobody, not searchable
  const std::map<std::string, Json> kept = dumped(helper, index_dir);
  EXPECT_EQ(paths_of(kept), all);
  EXPECT_EQ(kept.at("Parent/Child")["is_directory"], 1);
  EXPECT_NE(helper.log().find("Sync complete: 0 changes, 5 total files/folders"), std::string::npos);

  ::chmod((storage + "/Parent").c_str(), 0755);
  fs::remove_all(storage + "/Parent/Child");
  EXPECT_EQ(paths_of(dumped(helper, index_dir)), (Paths{"Docs", "Docs/report.txt", "Parent"}));
}

}  // namespace
}  // namespace norrith::testing
