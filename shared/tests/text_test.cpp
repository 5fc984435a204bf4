#include "text.h"

#include <gtest/gtest.h>

namespace norrith {
namespace {

TEST(Text, TrimsEveryUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\r\n\v\f\xC2\x85\xC2\xA0\xE2\x80\x83x y\xE3\x80\x80 "), "x y");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is not white space
  EXPECT_EQ(trim_white_space("   "), "");
}

TEST(Text, MapsCaseFully) {
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(to_lower("\xC3\x84RGER"), "\xC3\xA4rger");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");  // I with dot above becomes two characters
  EXPECT_EQ(to_lower("ABC"), "abc");
}

TEST(Text, ValidatesAndRepairsUtf8) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC3\x28"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // an overlong form
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, CutsAtCharacterBoundaries) {
  EXPECT_EQ(utf8_prefix_length("a\xC3\xA9\xE6\x97\xA5z", 3), 6u);
  EXPECT_EQ(utf8_prefix_length("ab", 5), 2u);
  EXPECT_EQ(utf8_whole_prefix("a\xE6\x97"), "a");
  EXPECT_EQ(utf8_whole_prefix("a\xE6\x97\xA5"), "a\xE6\x97\xA5");
}

}  // namespace
}  // namespace norrith
