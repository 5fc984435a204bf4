#include "text.h"
#include "utf8_check.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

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
  // One replacement for each ill-formed piece, also at the very end.
  EXPECT_EQ(to_valid_utf8("\xE6\x97z\xF0\x90\x80"), "\xEF\xBF\xBDz\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80\xC3\xA9"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
}

// ICU's judgement of a short text, the reference for the checker.
bool icu_accepts(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool accepts_in_pieces(std::string_view text, std::vector<std::size_t> cuts) {
  Utf8Checker checker;
  std::size_t from = 0;
  cuts.push_back(text.size());
  for (std::size_t cut : cuts) {
    checker.feed(text.substr(from, cut - from));
    from = cut;
  }
  return checker.complete();
}

// Every sequence of up to four bytes drawn from the bytes at the edges of
// the UTF-8 ranges, whole and cut at every point, after a run of ASCII that
// ends at each offset of an eight-byte word.
TEST(Utf8Checker, AgreesWithIcuWhereverThePiecesAreCut) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  const std::size_t n = sizeof edges;
  std::size_t checked = 0;
  for (std::size_t length = 1; length <= 4; ++length) {
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < length; ++i) combinations *= n;
    for (std::size_t k = 0; k < combinations; ++k) {
      std::string bytes;
      for (std::size_t i = 0, rest = k; i < length; ++i, rest /= n) bytes.push_back(static_cast<char>(edges[rest % n]));
      const std::string text = std::string(k % 11, 'a') + bytes + "bcdefghij";
      const std::size_t at = k % 11;
      const bool expected = icu_accepts(text);
      ASSERT_EQ(is_valid_utf8(text), expected) << ::testing::PrintToString(text);
      for (std::size_t cut = at + 1; cut < at + length; ++cut) {
        ASSERT_EQ(accepts_in_pieces(text, {cut}), expected) << ::testing::PrintToString(text) << " cut at " << cut;
      }
      Utf8Checker byte_by_byte;
      for (char byte : bytes) byte_by_byte.feed(std::string_view(&byte, 1));
      ASSERT_EQ(byte_by_byte.complete(), icu_accepts(bytes)) << ::testing::PrintToString(bytes);
      ++checked;
    }
  }
  EXPECT_EQ(checked, n + n * n + n * n * n + n * n * n * n);
}

TEST(Utf8Checker, StaysRefusedAndWantsTheLastCharacterWhole) {
  Utf8Checker checker;
  EXPECT_TRUE(checker.feed("ab\xE6\x97"));
  EXPECT_FALSE(checker.complete());  // a character cut at the end
  EXPECT_TRUE(checker.feed("\xA5"));
  EXPECT_TRUE(checker.complete());
  EXPECT_FALSE(checker.feed("\xC3(x"));
  EXPECT_FALSE(checker.feed("plain"));
  EXPECT_FALSE(checker.complete());
}

TEST(Text, CutsAtCharacterBoundaries) {
  EXPECT_EQ(utf8_prefix_length("a\xC3\xA9\xE6\x97\xA5z", 3), 6u);
  EXPECT_EQ(utf8_prefix_length("ab", 5), 2u);
  EXPECT_EQ(utf8_whole_prefix("a\xE6\x97"), "a");
  EXPECT_EQ(utf8_whole_prefix("a\xE6\x97\xA5"), "a\xE6\x97\xA5");
}

}  // namespace
}  // namespace norrith
