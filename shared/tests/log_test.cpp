// The log keeps one event per line whatever a message holds.
#include "log.h"
#include "support_temp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace norrith {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Log, WritesControlCharactersAsVisibleEscapes) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/norrith.log";
  log_open(path, 3);  // the only log of this test program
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
  };
  std::string expected;
  for (const Case& c : cases) {
    log_write(c.message, LogLevel::Info);
    expected += " INFO " + c.written + "\n";
  }
  std::string text = read_all(path);
  std::istringstream lines(text);
  std::string line, seen;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_GE(line.size(), 19u) << line;
    seen += line.substr(19) + "\n";  // after "YYYY-MM-DD hh:mm:ss"
    ++count;
  }
  EXPECT_EQ(count, static_cast<int>(std::size(cases)));
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace norrith
