// The helper's line protocol, start-up and exits, over its real pipes.
#include "support/helper_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace norrith::testing {
namespace {

using namespace std::chrono_literals;

// Drives one real helper process per case through its pipes and checks three things: the answer
// lines, the exit code and the log. Each test builds a fresh temporary tree, starts the helper on
// it with some config text, sends lines and reads answers in the order sent. The log is read only
// after an answer or an exit, because start-up and request lines must have been written by then.
// Tests on this fixture get an `Accounts` folder, which lets the helper discover its base
// directory; the `Startup` tests build their own trees, with or without it.
struct ServerFixture : ::testing::Test {
  TempTree tree;
  void SetUp() override { tree.make_dir("Accounts"); }
};

TEST_F(ServerFixture, AnswersTheProtocolTable) {
  HelperProcess helper(tree.root(), "");
  EXPECT_EQ(helper.request("1 INTF"), "1 INTF 1");
  // The command word is matched without regard to case, words after it are ignored, and the answer
  // spells it in capitals.
  EXPECT_EQ(helper.request("2 intf x y"), "2 INTF 1");
  EXPECT_EQ(helper.request("3  x"), "3 ERROR bad command");
  EXPECT_EQ(helper.request("4 BOGUS"), "4 ERROR bad command");
  // Two layers of escaping: on the wire the JSON's own quotes carry a backslash because the JSON
  // sits inside a quoted `data` string, and the C++ literal escapes both again.
  EXPECT_EQ(helper.request("5 REQ"), "5 RESP {data=\"{\\\"error\\\":\\\"Missing command or account\\\"}\";}");
  EXPECT_EQ(helper.request("6 USER alice"), "6 RESP {}");
  // Unlike the protocol word, the `command` value is case-sensitive: `SearchFiles` is unknown,
  // while `searchFiles` is served in a later test.
  EXPECT_EQ(helper.request("7 REQ command=SearchFiles&account=u"),
            "7 RESP {data=\"{\\\"error\\\":\\\"Unknown command: SearchFiles\\\"}\";}");
  // A line without a space gets no answer and does not end the helper.
  helper.send("QUIT");
  EXPECT_EQ(helper.request("8 INTF"), "8 INTF 1");
  EXPECT_EQ(helper.request("9 quit"), "9 OK");
  EXPECT_EQ(helper.wait_exit(), 0);
}

TEST_F(ServerFixture, EndsWithCodeZeroOnEveryEndOfInput) {
  struct Case {
    const char* name;
    std::string input;
    // When false, the pipe stays open, so the exit can only come from the line itself.
    bool close;
  } cases[] = {
      {"end of input", "1 INTF\n", true},
      {"blank line", "1 INTF\n   \n2 INTF\n", false},
      {"invalid UTF-8", "1 INTF\n\xC3\x28 INTF\n2 INTF\n", false},
      {"last line without newline", "1 INTF", true},
  };
  for (const Case& c : cases) {
    HelperProcess helper(tree.root(), "");
    helper.send_raw(c.input);
    if (c.close) helper.close_input();
    EXPECT_EQ(helper.read_line(), "1 INTF 1") << c.name;
    EXPECT_EQ(helper.wait_exit(), 0) << c.name;
    // The `2 INTF` queued behind a blank or invalid line must stay unanswered. In the invalid
    // line, 0xC3 opens a two-byte character, but 0x28 is no continuation byte.
    EXPECT_EQ(helper.read_line(100ms), std::nullopt) << c.name;
    EXPECT_NE(helper.log().find("INFO stdin closed, exiting\n"), std::string::npos) << c.name;
  }
}

TEST_F(ServerFixture, WritesKeepAliveLinesWhileIdle) {
  HelperProcess helper(tree.root(), "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(helper.read_line(8s), "* keepalive");
  EXPECT_EQ(helper.read_line(8s), "* keepalive");
  // Each line may take up to 8 seconds, yet both together must take at least 9, so a helper that
  // sends them in quick succession fails.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  // Output that can no longer be written ends the helper, with code 0, at
  // the next keep-alive (not by a signal).
  helper.close_output();
  EXPECT_EQ(helper.wait_exit(8s), 0);
}

TEST_F(ServerFixture, HandlesHugeLinesAndPipelinedRequests) {
  HelperProcess helper(tree.root(), "");
  std::string filter(1 << 20, 'a');
  EXPECT_EQ(helper.request("big REQ command=nothing&account=u&filter=" + filter),
            "big RESP {data=\"{\\\"error\\\":\\\"Unknown command: nothing\\\"}\";}");
  std::string burst;
  for (int i = 0; i < 10000; ++i) burst += std::to_string(i) + " INTF\n";
  // All 10000 requests, 98,890 bytes, are sent before the first answer is read, and the answers
  // must still come back complete and in order.
  helper.send_raw(burst);
  for (int i = 0; i < 10000; ++i) {
    // ASSERT stops at the first mismatch; one lost line would otherwise shift and fail every later
    // comparison.
    ASSERT_EQ(helper.read_line(), std::to_string(i) + " INTF 1");
  }
}

// A line longer than max_request_line is read through without being kept
// and refused for its token; the lines after it are served as usual.
TEST_F(ServerFixture, RefusesALineLongerThanTheSettingAndServesTheNext) {
  HelperProcess helper(tree.root(), "max_request_line = 100\n");
  const std::string unknown = " RESP {data=\"{\\\"error\\\":\\\"Unknown command: nothing\\\"}\";}";
  const std::string request = " REQ command=nothing&account=u&filter=";
  // The limit counts the token too: 1 byte of token, 38 of `request` and 61 of filler make exactly
  // 100, which is still accepted. The next request has 62 of filler, 101 bytes in all, and is
  // refused.
  const std::string at_limit = "1" + request + std::string(100 - 1 - request.size(), 'a');
  ASSERT_EQ(at_limit.size(), 100u);
  EXPECT_EQ(helper.request(at_limit), "1" + unknown);
  EXPECT_EQ(helper.request("2" + request + std::string(100 - request.size(), 'a')), "2 ERROR line too long");
  // Far longer than one read, with two-byte characters across the reads.
  std::string long_line = "3" + request;
  while (long_line.size() < (4u << 20)) long_line += "\xC3\xA9z";
  helper.send_raw(long_line + "\n4 INTF\n");
  EXPECT_EQ(helper.read_line(), "3 ERROR line too long");
  EXPECT_EQ(helper.read_line(), "4 INTF 1");
  EXPECT_EQ(helper.request("5" + request + "b"), "5" + unknown);

  const std::string log = helper.log();
  EXPECT_LT(log.size(), 16u * 1024) << "the long line was written to the log";
  // The first 39 bytes are ASCII and each repeat takes 3, so 1023 = 39 + 328 * 3 ends on a `z`.
  // Byte 1024 would be a lone 0xC3, so the cut has to fall one byte short of the kilobyte.
  const std::string kept = long_line.substr(0, 1023);  // the last whole character within a kilobyte
  EXPECT_NE(log.find(" INFO Received: " + kept + "\xE2\x80\xA6 (" + std::to_string(long_line.size()) + " bytes)\n"),
            std::string::npos);
  EXPECT_NE(log.find(" WARN request line of " + std::to_string(long_line.size()) +
                     " bytes refused: max_request_line is 100\n"),
            std::string::npos);
  // A line within the kilobyte is logged whole, with no ellipsis or length; the closing newline in
  // the pattern proves it.
  EXPECT_NE(log.find(" INFO Received: " + at_limit + "\n"), std::string::npos);
}

// A long line still ends the input where any line would: invalid UTF-8
// anywhere in it, or the end of input after it (it is refused first).
TEST_F(ServerFixture, ALongLineEndsTheInputLikeAnyOther) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> answers;
  } cases[] = {
      {"invalid UTF-8 deep inside", "1 INTF\n2 REQ " + std::string(1 << 20, 'b') + "\xC3(b\n3 INTF\n", {"1 INTF 1"}},
      {"a character cut by the end of the line", "1 INTF\n2 REQ " + std::string(1 << 20, 'b') + "\xC3\n3 INTF\n",
       {"1 INTF 1"}},
      {"the last line without a line feed", "1 INTF\n2 REQ " + std::string(1 << 20, 'b'),
       {"1 INTF 1", "2 ERROR line too long"}},
  };
  for (const Case& c : cases) {
    HelperProcess helper(tree.root(), "max_request_line = 1000\n");
    helper.send_raw(c.input);
    helper.close_input();
    for (const std::string& answer : c.answers) EXPECT_EQ(helper.read_line(), answer) << c.name;
    EXPECT_EQ(helper.wait_exit(), 0) << c.name;
    // `3 INTF` was already in the pipe, so silence here shows that the bad line ended the input,
    // not the closing of the pipe.
    EXPECT_EQ(helper.read_line(100ms), std::nullopt) << c.name;
    EXPECT_NE(helper.log().find("INFO stdin closed, exiting\n"), std::string::npos) << c.name;
  }
}

// The log keeps the first kilobyte of a long request and of its filter,
// with their lengths, not the values in full.
TEST_F(ServerFixture, LogsTheStartOfALongFilterOnce) {
  HelperProcess helper(tree.root(), "");
  const std::string line = "1 REQ command=searchFiles&account=u&filter=" + std::string(3000, 'f');
  EXPECT_EQ(helper.request(line), "1 RESP {data=\"[]\";}");
  const std::string log = helper.log();
  EXPECT_NE(log.find(" INFO Received: " + line.substr(0, 1024) + "\xE2\x80\xA6 (" + std::to_string(line.size()) +
                     " bytes)\n"),
            std::string::npos);
  EXPECT_NE(log.find(" INFO searchFiles for u: filter=" + std::string(1024, 'f') + "\xE2\x80\xA6 (3000 bytes) field=\n"),
            std::string::npos);
  // The request line is cut at 1024 bytes including its 43-byte prefix, so it shows 981 `f`s, and
  // the filter line shows 1024. A run of 1025 would mean some line logged more than its share.
  EXPECT_EQ(log.find(std::string(1025, 'f')), std::string::npos);
}

TEST_F(ServerFixture, StartsWithDefaultsAndDiscoversTheBaseDirectory) {
  HelperProcess helper(tree.root(), "");
  EXPECT_EQ(helper.request("1 INTF"), "1 INTF 1");
  std::string log = helper.log();
  EXPECT_NE(log.find(" INFO ovrel Norrith Helper v1.0.0 \xE2\x80\x94 "), std::string::npos);
  EXPECT_NE(log.find(" INFO basedir: " + tree.root() + "\n"), std::string::npos);
  std::size_t init = log.find(" INFO [Watcher] init: liveindex=off\n");
  std::size_t disabled = log.find(" INFO [Watcher] disabled by config (liveindex=off)\n");
  EXPECT_NE(init, std::string::npos);
  // Needed before the order check: a missing line gives `npos`, the largest value, and `init <
  // disabled` would then pass.
  EXPECT_NE(disabled, std::string::npos);
  EXPECT_LT(init, disabled);
}

TEST(Startup, KeepsAConfiguredBaseDirectoryAndFallsBackWithoutOne) {
  TempTree tree;  // no Accounts folder: discovery finds nothing
  {
    HelperProcess helper(tree.root(), "");
    helper.request("1 INTF");
    EXPECT_NE(helper.log().find("basedir: C:\\Velmora Files\n"), std::string::npos);
  }
  TempTree other;
  // Keys and the value `Off` are accepted in mixed case, and a configured directory is kept even
  // though it does not exist.
  HelperProcess helper(other.root(), "BaseDir = /no/such/place\nliveindex=Off\n");
  helper.request("1 INTF");
  EXPECT_NE(helper.log().find("basedir: /no/such/place\n"), std::string::npos);
  EXPECT_NE(helper.log().find("[Watcher] disabled by config (liveindex=off)"), std::string::npos);
}

// OCR is loaded only when asked for, and only with every language it names.
TEST(Startup, SaysWhetherOcrIsOn) {
  struct Case {
    const char* config;
    const char* line;  // nullptr: no OCR line at all
  };
  const Case cases[] = {
      {"", nullptr},
      {"ocr = ON\n", " INFO OCR on: languages eng\n"},
      {"ocr = on\nocr_languages = eng+qqq\n", " ERROR OCR off: Tesseract cannot load the languages \"qqq\" (ocr_languages)\n"},
  };
  for (const Case& c : cases) {
    TempTree tree;
    HelperProcess helper(tree.root(), c.config);
    EXPECT_EQ(helper.request("1 INTF"), "1 INTF 1");
    const std::string log = helper.log();
    if (c.line == nullptr) {
      EXPECT_EQ(log.find(" OCR "), std::string::npos) << c.config;
    } else {
      EXPECT_NE(log.find(c.line), std::string::npos) << c.config << log;
      // The expected line itself contains ` OCR `, so the search for a second one starts just past
      // it. In the last case `eng` gets no line of its own: one language that cannot be loaded
      // turns OCR off altogether.
      EXPECT_EQ(log.find(" OCR ", log.find(c.line) + std::strlen(c.line)), std::string::npos) << c.config;
    }
  }
}

TEST(Startup, StartsTheWatcherUnlessSwitchedOff) {
  // None of these values counts as off, not even `no`, `0` or an empty one. The watcher is
  // attempted and then falls back, which logs a different message from `disabled by config`.
  for (const char* value : {"on", "no", "0", ""}) {
    TempTree tree;
    tree.make_dir("Accounts");
    HelperProcess helper(tree.root(), std::string("liveindex=") + value + "\n");
    helper.request("1 INTF");
    std::string log = helper.log();
    EXPECT_NE(log.find("[Watcher] init: liveindex=" + std::string(value) + "\n"), std::string::npos) << value;
    EXPECT_NE(log.find("[Watcher] watcher disabled \xE2\x80\x94 falling back to pull-only"), std::string::npos)
        << value;
  }
}

TEST(Startup, LogThresholdUsesTheLowEightBits) {
  struct Case {
    const char* level;
    // Whether INFO lines appear, which takes a level of at least 3 after reduction to eight bits:
    // 259 becomes 3 and writes them, 256 becomes 0 and does not, -1 becomes 255 and does. The
    // unparsable `x` leaves them on.
    bool info_written;
  } cases[] = {{"3", true}, {"2", false}, {"1", false}, {"0", false},
               {"259", true}, {"256", false}, {"-1", true}, {"x", true}};
  for (const Case& c : cases) {
    TempTree tree;
    tree.make_dir("Accounts");
    HelperProcess helper(tree.root(), std::string("loglevel=") + c.level + "\n");
    helper.request("1 INTF");
    EXPECT_EQ(helper.log().find(" INFO Received: 1 INTF\n") != std::string::npos, c.info_written) << c.level;
  }
}

}  // namespace
}  // namespace norrith::testing
