/*
 * Pins how configuration text and files become values, and when a reader falls back. Each case
 * fills its own Config, by set(), by parsing text over the defaults or from candidate files, and
 * reads it back through the getters. A default that is still there afterwards, such as loglevel
 * "3", shows that a line or file had no effect.
 */
#include "config.h"
#include "support_temp.h"

#include <gtest/gtest.h>

#include <fstream>

namespace norrith {
namespace {

// The whole value must be a number that fits 64 bits. One past either end gives the fallback 42
// and is not clamped.
TEST(ConfigGetInt, ReadsSignedDecimalOrFallsBack) {
  struct Case {
    std::string value;
    int64_t expected;
  } cases[] = {
      {"+7", 7},  {"-3", -3}, {"0", 0}, {"", 42}, {"+", 42}, {"-", 42}, {"0x10", 42}, {"1e3", 42},
      {" 5", 42}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 42}, {"-9223372036854775809", 42}, {"99999999999999999999", 42},
  };
  for (const Case& c : cases) {
    Config config;
    config.set("n", c.value);
    EXPECT_EQ(config.get_int("n", 42), c.expected) << c.value;
  }
}

TEST(ConfigGetOr, TreatsEmptyLikeAbsent) {
  Config config;
  config.set("empty", "");
  config.set("full", "x");
  EXPECT_EQ(config.get_or("empty", "f"), "f");
  EXPECT_EQ(config.get_or("absent", "f"), "f");
  EXPECT_EQ(config.get_or("full", "f"), "x");
}

TEST(ConfigParse, FollowsTheLineRules) {
  Config config = default_config();
  // Keys are trimmed and lowercased, the first "=" splits the line, and a later duplicate wins.
  parse_config_text(config,
                    "  LogLevel =  2 \r\n"
                    "# basedir=/commented\n"
                    "no equals sign here\n"
                    "indexdir = a=b\n"
                    "domains = x # note\n"
                    "keywords=on\nkeywords=off\n"
                    "=orphan\n");
  EXPECT_EQ(config.get("loglevel"), "2");
  EXPECT_EQ(config.get("basedir"), "");
  EXPECT_EQ(config.get("indexdir"), "a=b");
  EXPECT_EQ(config.get("domains"), "x # note");
  EXPECT_EQ(config.get("keywords"), "off");
  EXPECT_EQ(config.get(""), "orphan");
  EXPECT_EQ(config.get("liveindex"), "off");
}

TEST(ConfigParse, KeepsAByteOrderMarkInTheFirstKey) {
  Config config = default_config();
  parse_config_text(config, "\xEF\xBB\xBFloglevel=1\n");
  EXPECT_EQ(config.get("loglevel"), "3");
  EXPECT_EQ(config.get("\xEF\xBB\xBFloglevel"), "1");
}

TEST(LoadConfigFile, ReadsOnlyTheFirstReadableUtf8Candidate) {
  testing_support::TempDir dir;
  std::string invalid = dir.write("invalid.cfg", "loglevel=1\n\xFF\n");
  std::string empty = dir.write("empty.cfg", "");
  std::string good = dir.write("good.cfg", "loglevel=2\n");
  {
    Config config = default_config();
    // The missing file, the folder and the invalid file are passed over; loglevel=1 from the
    // invalid one must not stick.
    load_config_file(config, {dir.path() + "/missing.cfg", dir.path(), invalid, good});
    EXPECT_EQ(config.get("loglevel"), "2");
  }
  {
    Config config = default_config();
    // An empty file is readable and valid, so it ends the search and good.cfg is not consulted.
    load_config_file(config, {empty, good});
    EXPECT_EQ(config.get("loglevel"), "3");
  }
}

}  // namespace
}  // namespace norrith
