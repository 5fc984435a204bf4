// What the environment, a request or a stored name can do to the real
// executable: proxy variables, a planted configuration, a closed standard
// error, quotation marks in accounts, names that decode to "..", and
// control characters headed for the log.
#include "json.h"
#include "support/helper_process.h"
#include "support/temp_tree.h"
#include "support/test_hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace norrith::testing {
namespace {

using namespace std::chrono_literals;

// Relative to a TempTree's root. The account name sent in requests, "alice", is the folder name
// without ".macnt".
constexpr const char* kStorage = "Accounts/alice.macnt/account.web";

// A loopback port that nothing listens on.
int dead_port() {
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one at bind;
  // getsockname then tells which it was. With no listen() on the socket, a connection to that port
  // is refused.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(sock);
  // The port is held in network byte order. Unconverted, 8080 (0x1F90) would read as 0x901F, or
  // 36895, on a little-endian machine.
  return ntohs(address.sin_port);
}

// Every line of the log starts with its time stamp: no value forged a line.
void expect_one_event_per_line(const std::string& log) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // For "2026-01-01 00:00:00 INFO" the marks fall at 4, 7, 10 and 13. The length is tested
    // first, so a short line fails without being indexed past its end. An empty log brings no
    // check at all, so callers also search the log for the text they expect.
    EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':')
        << "a line without its time stamp: " << line;
  }
}

// Searches the raw body, not parsed JSON, so the fragment must be text that JSON writes unescaped:
// "forged.txt" will do, a name with a line feed will not.
bool any_push_for(const std::vector<HubRequest>& requests, const std::string& fragment) {
  for (const HubRequest& request : requests) {
    if (request.body.find(fragment) != std::string::npos) return true;
  }
  return false;
}

TEST(Environment, PostsToTheHubDirectlyWhateverTheProxyVariablesSay) {
  TempTree tree;
  TestHub hub;
  tree.make_dir(std::string(kStorage) + "/inbox");
  // A push sent through this proxy is refused and cannot reach the hub, so its arrival proves a
  // direct connection.
  std::string proxy = "http://127.0.0.1:" + std::to_string(dead_port());
  LaunchOptions options;
  // Both spellings are set because programs differ in which one they read.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    options.environment.emplace_back(name, proxy);
  }
  options.environment.emplace_back("no_proxy", "");
  options.environment.emplace_back("NO_PROXY", "");
  HelperProcess helper(tree.root(), "liveindex=on\ndomains=*\nhub_url=" + hub.url() + "\n", options);
  ASSERT_EQ(helper.request("1 INTF"), "1 INTF 1");
  std::this_thread::sleep_for(500ms);  // the watches are armed
  tree.write(std::string(kStorage) + "/inbox/proxied.txt", "x");
  auto requests = hub.wait_until([](const auto& seen) { return any_push_for(seen, "proxied.txt"); }, 20s);
  EXPECT_TRUE(any_push_for(requests, "proxied.txt")) << helper.log();
  // A push that failed first and got through on a later try would satisfy the check above; this
  // one rules it out.
  EXPECT_EQ(helper.log().find("failed:"), std::string::npos) << helper.log();
}

TEST(Environment, ReadsNoConfigurationNamedLikeTheWindowsPathInTheWorkingDirectory) {
  TempTree tree;
  tree.make_dir("Accounts");
  // Where the planted configuration points. Had it been read, this root would show up in the log
  // as the basedir.
  TempTree elsewhere;
  elsewhere.make_dir("Accounts/mallory.macnt/account.web");
  TempTree working;
  // On Linux the Windows location is one relative file name.
  working.write("C:\\Velmora Files\\Helpers\\norrith-helper\\norrith-helper.cfg",
                "basedir=" + elsewhere.root() + "\nindexdir=planted\n");
  LaunchOptions options;
  options.working_directory = working.root();
  HelperProcess helper(tree.root(), "", options);
  ASSERT_EQ(helper.request("1 INTF"), "1 INTF 1");
  std::string log = helper.log();
  // The line feed ends the match at the end of the path, so a longer path that begins with the
  // same root does not count.
  EXPECT_NE(log.find(" INFO basedir: " + tree.root() + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(elsewhere.root()), std::string::npos) << log;
}

TEST(Environment, StartedWithStandardErrorClosedKeepsItOnTheNullDevice) {
  TempTree tree;
  tree.make_dir("Accounts");
  LaunchOptions options;
  // A new descriptor takes the lowest free number. With 2 left free, the next file opened would
  // become standard error and receive whatever is written there.
  options.close_standard_error = true;
  HelperProcess helper(tree.root(), "", options);
  ASSERT_EQ(helper.request("1 INTF"), "1 INTF 1");
  std::error_code error;
  // The link names what the descriptor is open on. With the error code passed, a missing entry is
  // reported by the check below instead of by an exception.
  fs::path target = fs::read_symlink("/proc/" + std::to_string(helper.pid()) + "/fd/2", error);
  EXPECT_FALSE(error) << "descriptor 2 is closed";
  EXPECT_EQ(target, "/dev/null");
}

struct Requests : ::testing::Test {
  TempTree tree;
  void SetUp() override {
    // The account is stored without a quotation mark, so a parser that merely dropped the mark
    // would find this file and show it in the answer.
    tree.write("Accounts/obrien.macnt/account.web/secret-of-obrien.txt", "x");
    tree.write(std::string(kStorage) + "/&AC4ALg-/dd.txt", "dotdot");
    tree.write(std::string(kStorage) + "/plain.txt", "x");
  }
};

TEST_F(Requests, AnAccountWithAQuotationMarkRunsForNoAccount) {
  HelperProcess helper(tree.root(), "");
  // The JSON travels inside a quoted field, so its own quotation marks arrive with a backslash
  // before each.
  const std::string missing = "RESP {data=\"{\\\"error\\\":\\\"Missing command or account\\\"}\";}";
  EXPECT_EQ(helper.request("1 USER o\"brien REQ {command=searchFiles;filter=secret}"), "1 " + missing);
  // Here marks also enclose the name; a reader that stopped at the second one would take the
  // account to be "o".
  EXPECT_EQ(helper.request("2 USER \"o\"brien\" REQ {command=searchFiles;filter=secret}"), "2 " + missing);
  // The name without the mark still works.
  std::string line = helper.request("3 USER obrien REQ {command=searchFiles;filter=secret}");
  EXPECT_NE(line.find("secret-of-obrien.txt"), std::string::npos) << line;
}

TEST_F(Requests, ANameDecodingToDotDotIsKeptAsStored) {
  HelperProcess helper(tree.root(), "");
  // This request writes the sync file read next, so the test stops here if it fails.
  ASSERT_NE(helper.request("1 USER alice REQ command=fetchFilesIndex").find("addedCount"), std::string::npos);
  Json dump = Json::parse(read_file(tree.path("Accounts/alice.macnt/account.web/private/index/sync_files_added.json")));
  std::vector<std::string> paths;
  for (const Json& entry : dump["added"]) paths.push_back(entry["path"].get<std::string>());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "&AC4ALg-/dd.txt"), paths.end());
  for (const std::string& path : paths) {
    // rfind with position 0 looks at the start alone: "../dd.txt" gives 0 and fails, while a ".."
    // further on is left to the next check.
    EXPECT_NE(path.rfind("..", 0), 0u) << path;
    EXPECT_EQ(path.find("/../"), std::string::npos) << path;
  }
  std::string line = helper.request("2 USER alice REQ command=searchFiles&filter=dd");
  EXPECT_NE(response_json_text(line).find("\"path\":\"&AC4ALg-/dd.txt\""), std::string::npos) << line;
}

TEST_F(Requests, AQueryFilterCannotForgeALogLine) {
  HelperProcess helper(tree.root(), "");
  // "%0A" decodes to a line feed, "%0D" to a carriage return, "%1B" to escape, "%7F" to delete,
  // and "+" to a space.
  std::string line = helper.request(
      "1 REQ command=searchFiles&account=alice&filter=x%0A2026-01-01+00:00:00+ERROR+forged%0D%1B%7F");
  ASSERT_EQ(line.rfind("1 RESP ", 0), 0u) << line;
  std::string log = helper.log();
  expect_one_event_per_line(log);
  // The decoded value is logged with line feed and carriage return as \n and \r, and the other
  // control characters as \x and two hex digits.
  EXPECT_NE(log.find("filter=x\\n2026-01-01 00:00:00 ERROR forged\\r\\x1b\\x7f"), std::string::npos) << log;
}

TEST(Log, AFileNameWithALineFeedCannotForgeAWatcherLine) {
  TempTree tree;
  TestHub hub;
  tree.make_dir(std::string(kStorage) + "/inbox");
  HelperProcess helper(tree.root(), "liveindex=on\ndomains=*\nhub_url=" + hub.url() + "\n");
  ASSERT_EQ(helper.request("1 INTF"), "1 INTF 1");
  std::this_thread::sleep_for(500ms);
  // Linux allows a line feed in a file name, so the watcher meets this name as it stands.
  tree.write(std::string(kStorage) + "/inbox/evil\n2026-01-01 00:00:00 ERROR forged.txt", "x");
  auto requests = hub.wait_until([](const auto& seen) { return any_push_for(seen, "forged.txt"); }, 20s);
  ASSERT_TRUE(any_push_for(requests, "forged.txt")) << helper.log();
  std::string log;
  // The hub can have the push before the helper has logged it, so the log is read again for up to
  // 5 seconds (50 times 100 ms).
  for (int i = 0; i < 50 && log.find("[Watcher][push]") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    log = helper.log();
  }
  expect_one_event_per_line(log);
  EXPECT_NE(log.find("inbox/evil\\n2026-01-01 00:00:00 ERROR forged.txt"), std::string::npos) << log;
}

}  // namespace
}  // namespace norrith::testing
