// The log keeps one event per line whatever a message holds; under rotation
// a renamed or removed log is followed by a new file without losing the lines
// written meanwhile, and a log truncated in place is written from its new
// end. The log is process-wide and opens once, so each case runs in a child
// process of its own.
#include "log.h"
#include "log_excerpt.h"
#include "support_temp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace norrith {
namespace {

using testing_support::TempDir;
using namespace std::chrono_literals;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The messages of the log lines in a file, without time and level.
std::vector<std::string> messages(const std::string& path) {
  std::vector<std::string> result;
  std::istringstream in(read_all(path));
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(" INFO ");
    result.push_back(at == std::string::npos ? line : line.substr(at + 6));
  }
  return result;
}

// Runs the scenario in a child process that opens the log at `path`; the
// child ends with code 0 when the scenario returns.
template <typename Scenario>
void in_child(const std::string& path, Scenario scenario) {
  EXPECT_EXIT(
      {
        log_open(path, 3);
        scenario();
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

bool holds_a_line(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) > 0;
}

// Writes "line N" every 10 ms until the log's path holds a file with at
// least one line again, then three more, at most for 5 seconds.
void write_until_followed(const std::string& path, int& next) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int after = -1;
  while (std::chrono::steady_clock::now() < deadline && after < 3) {
    log_write("line " + std::to_string(next++), LogLevel::Info);
    if (after >= 0 || holds_a_line(path)) ++after;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> result;
  for (int n = from; n < to; ++n) result.push_back("line " + std::to_string(n));
  return result;
}

TEST(Log, WritesControlCharactersAsVisibleEscapes) {
  TempDir dir;
  const std::string path = dir.path() + "/norrith.log";
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"filter=x\n2026-01-01 00:00:00 ERROR forged", "filter=x\\n2026-01-01 00:00:00 ERROR forged"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("tab\there nul\0end", 16), "tab\\there nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      // Printable text, backslashes and UTF-8 stay as they are.
      {"C:\\Velmora Files\\Entw\xC3\xBC" "rfe", "C:\\Velmora Files\\Entw\xC3\xBC" "rfe"},
      {"", ""},
      {std::string(1 << 20, 'r') + "|end", std::string(1 << 20, 'r') + "|end"},
  };
  // Each message alone, then after a head given apart (as a request is
  // logged): the same line as the joined text would give.
  in_child(path, [&] {
    for (const Case& c : cases) {
      log_write(c.message, LogLevel::Info);
      log_write("Received: ", c.message, LogLevel::Info);
    }
  });
  std::string expected;
  for (const Case& c : cases) expected += " INFO " + c.written + "\n INFO Received: " + c.written + "\n";
  std::istringstream lines(read_all(path));
  std::string line, seen;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_GE(line.size(), 19u) << line;
    seen += line.substr(19) + "\n";  // after "YYYY-MM-DD hh:mm:ss"
    ++count;
  }
  EXPECT_EQ(count, 2 * static_cast<int>(std::size(cases)));
  EXPECT_EQ(seen, expected);
}

TEST(Log, KeepsTheFirstKilobyteOfALongValueWithItsLength) {
  const std::string kilobyte(1024, 'k');
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string value;
    std::string excerpt;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {kilobyte, kilobyte},
      {kilobyte + "x", kilobyte + ellipsis + " (1025 bytes)"},
      {std::string(1 << 20, 'k'), kilobyte + ellipsis + " (1048576 bytes)"},
      // A character across the kilobyte's end is left out whole.
      {std::string(1023, 'k') + "\xC3\xA9", std::string(1023, 'k') + ellipsis + " (1025 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(log_excerpt(c.value), c.excerpt) << c.value.size();
  // Of a value whose start alone was kept, the length is always given.
  EXPECT_EQ(log_excerpt("1 REQ a", 5000000000), "1 REQ a" + ellipsis + " (5000000000 bytes)");
}

// Every line written exactly once and in order across the old file and the new.
void expect_every_line_once(const std::vector<std::string>& old_lines, const std::vector<std::string>& new_lines) {
  std::vector<std::string> all = old_lines;
  all.insert(all.end(), new_lines.begin(), new_lines.end());
  EXPECT_EQ(all, numbered(0, static_cast<int>(all.size())));
}

TEST(LogRotation, RenamedLogContinuesInANewFileWithoutLosingALine) {
  TempDir dir;
  const std::string log = dir.path() + "/norrith.log";
  const std::string rotated = log + ".1";
  in_child(log, [&] {
    int next = 0;
    log_write("line " + std::to_string(next++), LogLevel::Info);
    std::filesystem::rename(log, rotated);
    write_until_followed(log, next);
  });
  std::vector<std::string> old_lines = messages(rotated);
  std::vector<std::string> new_lines = messages(log);
  ASSERT_FALSE(new_lines.empty()) << "the renamed log was never followed";
  // The first lines in the renamed file (written before the helper looked),
  // the rest in the new one.
  expect_every_line_once(old_lines, new_lines);
  EXPECT_GE(old_lines.size(), 1u);
  EXPECT_GE(new_lines.size(), 4u);
}

TEST(LogRotation, RemovedLogIsCreatedAgain) {
  TempDir dir;
  const std::string log = dir.path() + "/norrith.log";
  in_child(log, [&] {
    int next = 0;
    log_write("line " + std::to_string(next++), LogLevel::Info);
    std::filesystem::remove(log);
    write_until_followed(log, next);
  });
  std::vector<std::string> lines = messages(log);
  ASSERT_GE(lines.size(), 4u) << "the removed log was never created again";
  // The new file holds an unbroken run of the latest lines.
  int first = std::stoi(lines.front().substr(5));
  EXPECT_EQ(lines, numbered(first, first + static_cast<int>(lines.size())));
}

TEST(LogRotation, KeepsTheOldFileWhileTheNameCannotBeOpened) {
  constexpr int kWhileFolder = 120;
  TempDir dir;
  const std::string log = dir.path() + "/norrith.log";
  const std::string rotated = log + ".1";
  in_child(log, [&] {
    int next = 0;
    log_write("line " + std::to_string(next++), LogLevel::Info);
    std::filesystem::rename(log, rotated);
    std::filesystem::create_directory(log);  // the name exists but is no file to append to
    // Across at least one second boundary, where the helper looks again.
    for (int i = 0; i < kWhileFolder; ++i) {
      log_write("line " + std::to_string(next++), LogLevel::Info);
      std::this_thread::sleep_for(10ms);
    }
    std::filesystem::remove(log);
    write_until_followed(log, next);
  });
  std::vector<std::string> old_lines = messages(rotated);
  std::vector<std::string> new_lines = messages(log);
  ASSERT_FALSE(new_lines.empty()) << "the log was never followed once its name was free";
  expect_every_line_once(old_lines, new_lines);
  EXPECT_GE(old_lines.size(), 1u + kWhileFolder) << "lines written while the name was a folder went missing";
}

TEST(LogRotation, TruncatedInPlaceLogIsWrittenFromItsNewEnd) {
  TempDir dir;
  const std::string log = dir.path() + "/norrith.log";
  in_child(log, [&] {
    log_write(std::string(100000, 'x'), LogLevel::Info);
    std::filesystem::resize_file(log, 0);  // what copytruncate does after its copy
    log_write("after", LogLevel::Info);
  });
  std::string text = read_all(log);
  EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole of NUL bytes before the next line";
  EXPECT_EQ(messages(log), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace norrith
