/*
 * Runs the request-line protocol through tables of cases: a line is cut into token, command and
 * rest, the rest of a USER line is turned into a payload, and the answer comes back under the
 * token of its request. The length limit read from the configuration and the answer to a line that
 * is too long have tables of their own. Each test loops over its cases and prints the failing
 * input, so another rule can usually be covered by adding a row.
 */
#include "line_protocol.h"

#include <gtest/gtest.h>

namespace norrith {
namespace {

// The second cut falls at the very next space: "7  x" has an empty command and the rest "x", while
// "7 REQ  x" keeps its extra space in the rest. A line without a space yields no request at all.
// Commands are upper-cased beyond ASCII, so a sharp s becomes "SS".
TEST(SplitRequestLine, CutsAtTheFirstTwoSpaces) {
  struct Case {
    std::string line;
    bool answered;
    std::string token, command, rest;
  } cases[] = {
      {"QUIT", false, "", "", ""},
      {"7 intf", true, "7", "INTF", ""},
      {"7 INTF a b", true, "7", "INTF", "a b"},
      {"7  x", true, "7", "", "x"},
      {" REQ x", true, "", "REQ", "x"},
      {"7 REQ  x", true, "7", "REQ", " x"},
      {"7 stra\xC3\x9F" "e", true, "7", "STRASSE", ""},
  };
  for (const Case& c : cases) {
    auto request = split_request_line(c.line);
    ASSERT_EQ(request.has_value(), c.answered) << c.line;
    if (!request) continue;
    EXPECT_EQ(request->token, c.token) << c.line;
    EXPECT_EQ(request->command, c.command) << c.line;
    EXPECT_EQ(request->rest, c.rest) << c.line;
  }
}

// A payload in braces gets the account as a quoted first entry, any other as a percent-encoded
// first parameter, so "a+b%c&d" becomes "a%2Bb%25c%26d". A lower-case "account" key already
// present leaves the payload unchanged; "ACCOUNT" does not count as one. Without the word REQ
// there is no payload.
TEST(UserRequestPayload, PutsTheAccountIntoThePayload) {
  struct Case {
    std::string rest;
    std::optional<std::string> payload;
  } cases[] = {
      {"alice", std::nullopt},
      {"'alice' REQ {command=searchFiles;filter=x}", "{account=\"alice\";command=searchFiles;filter=x}"},
      {"alice REQ \"{command=searchFiles}\"", "{account=\"alice\";command=searchFiles}"},
      {"alice REQ command=searchFiles&filter=x", "account=alice&command=searchFiles&filter=x"},
      {"alice REQ {command=searchFiles;ACCOUNT=bob}", "{account=\"alice\";command=searchFiles;ACCOUNT=bob}"},
      {"alice REQ {command=searchFiles;account=bob}", "{command=searchFiles;account=bob}"},
      {"alice REQ command=searchFiles&account=bob", "command=searchFiles&account=bob"},
      // A filter that merely contains "account=" still runs for the USER account.
      {"alice REQ command=searchFiles&filter=account%3Dx", "account=alice&command=searchFiles&filter=account%3Dx"},
      {"a+b%c&d REQ command=searchFiles", "account=a%2Bb%25c%26d&command=searchFiles"},
      {"a;b REQ {command=searchFiles}", "{account=\"a;b\";command=searchFiles}"},
      {"alice REQ", "account=alice&"},
      // The dictionary form cannot carry a quotation mark inside the account:
      // the request goes without one rather than for an altered name.
      {"o\"brien REQ {command=searchFiles;filter=x}", "{command=searchFiles;filter=x}"},
      {"\"o\"brien\" REQ {command=searchFiles}", "{command=searchFiles}"},
      {"o\"brien REQ command=searchFiles", "account=o%22brien&command=searchFiles"},
  };
  for (const Case& c : cases) EXPECT_EQ(user_request_payload(c.rest), c.payload) << c.rest;
}

TEST(AnswerRequestLine, AnswersEveryCommandWord) {
  Config config;
  std::string seen_payload;
  // Records the payload and writes "P", so "1 RESP P" proves the dispatcher ran, while "1 RESP {}"
  // for a USER line without REQ came from elsewhere.
  Dispatcher dispatch = [&](const Config&, std::string& payload, const TextOutput& out) {
    seen_payload = payload;
    out("P");
  };
  struct Case {
    std::string line;
    std::optional<std::string> response;
    bool quit;
  } cases[] = {
      {"1 INTF", "1 INTF 1", false},
      {"1 intf more words", "1 INTF 1", false},
      {"1 quit", "1 OK", true},
      {"QUIT", std::nullopt, false},
      {"1  x", "1 ERROR bad command", false},
      {"1 NOPE", "1 ERROR bad command", false},
      {"1 REQ {command=x}", "1 RESP P", false},
      {"1 user alice", "1 RESP {}", false},
      {"1 USER alice REQ command=x", "1 RESP P", false},
  };
  for (const Case& c : cases) {
    // Reset for each case, or the true left by "1 quit" would carry over into the rows after it.
    bool quit = false;
    EXPECT_EQ(answer_request_line(config, c.line, dispatch, quit), c.response) << c.line;
    EXPECT_EQ(quit, c.quit) << c.line;
  }
  bool quit = false;
  // The table compares only answers; this call checks that the payload reaches the dispatcher with
  // its leading space.
  answer_request_line(config, "1 REQ  x", dispatch, quit);
  EXPECT_EQ(seen_payload, " x");
}

TEST(MaxRequestLine, ReadsASizeInBytesAndFallsBackOnAnyOther) {
  struct Case {
    const char* value;
    std::size_t limit;
  } cases[] = {
      {nullptr, kDefaultMaxRequestLine}, {"100", 100}, {"+4096", 4096}, {"0", kDefaultMaxRequestLine},
      {"-1", kDefaultMaxRequestLine},    {"1M", kDefaultMaxRequestLine},  {"", kDefaultMaxRequestLine},
  };
  // 128 * 1024 * 1024 bytes, or 128 MiB.
  EXPECT_EQ(kDefaultMaxRequestLine, std::size_t{134217728});
  for (const Case& c : cases) {
    Config config = default_config();
    // A null value leaves the key unset, which is a different case from setting it to "".
    if (c.value != nullptr) config.set("max_request_line", c.value);
    EXPECT_EQ(max_request_line(config), c.limit) << (c.value ? c.value : "(absent)");
  }
}

// The token must be ended by white space within the kept start: "17 " is answered, but an unbroken
// run of letters is not, since the token might go on past the cut.
TEST(RefusalLine, EchoesTheTokenOfTheKeptStart) {
  struct Case {
    std::string start;
    std::optional<std::string> answer;
  } cases[] = {
      {"17 REQ command=searchFiles&filter=aaaa", "17 ERROR line too long"},
      {"  \t17 USER alice REQ", "17 ERROR line too long"},
      {" REQ x", "REQ ERROR line too long"},  // trimmed like every line
      {"17 ", "17 ERROR line too long"},
      {"aaaaaaaaaaaaaaaa", std::nullopt},  // no token ends in the kept start
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_line(c.start), c.answer) << c.start;
}

}  // namespace
}  // namespace norrith
