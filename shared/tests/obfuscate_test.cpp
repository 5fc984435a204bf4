/*
 * Checks that text scrambled at compile time comes back whole at run time, that a value fills one
 * placeholder, and that a result which is not UTF-8 ends the process.
 */
#include "obfuscate.h"

#include <gtest/gtest.h>

namespace norrith {
namespace {

TEST(Reveal, UndoesTheCompileTimeScramblingWithTheKeyRepeatingEvery32Bytes) {
  // Longer than the key on purpose: bytes 32 to 39 meet key bytes 0 to 7 again.
  constexpr auto hidden = hide("0123456789012345678901234567890123456789");  // 40 bytes
  static_assert(hidden.bytes.size() == 40);
  auto key = derive_reveal_key();
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(hidden.bytes[i], static_cast<uint8_t>("0123456789012345678901234567890123456789"[i] ^ key[i % 32]));
  }
  EXPECT_EQ(reveal(hidden), "0123456789012345678901234567890123456789");
  EXPECT_NE(std::string(hidden.view()), "0123456789012345678901234567890123456789");
}

TEST(Reveal, FillsOnlyTheFirstPlaceholder) {
  constexpr auto two = hide("a {} b {}");
  EXPECT_EQ(reveal_with(two, "x"), "a x b {}");
  constexpr auto none = hide("plain");
  EXPECT_EQ(reveal_with(none, "x"), "plain");
  constexpr auto literal = hide("DELETE WHERE p = '{}'");
  EXPECT_EQ(reveal_with(literal, "it''s"), "DELETE WHERE p = 'it''s'");
  constexpr auto unicode = hide("\xC3\xA9t\xC3\xA9 {}");
  EXPECT_EQ(reveal_with(unicode, "\xE6\x97\xA5"), "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5");
}

TEST(RevealDeathTest, StopsOnTextThatIsNotUtf8) {
  std::string stored(2, '\0');
  auto key = derive_reveal_key();
  // Scrambled by hand so that revealing yields 0xC3, which opens a two-byte character, followed by
  // "(", which cannot continue one.
  stored[0] = static_cast<char>(0xC3 ^ key[0]);
  stored[1] = static_cast<char>('(' ^ key[1]);
  EXPECT_DEATH(reveal(stored), "");
}

}  // namespace
}  // namespace norrith
