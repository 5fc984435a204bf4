#include "utf7.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace norrith {
namespace {

struct NameCase {
  std::string stored;
  std::string shown;
};

class DecodeMailboxName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DecodeMailboxName, GivesDisplayForm) {
  EXPECT_EQ(decode_mailbox_name(GetParam().stored), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEscapedAmpersand, DecodeMailboxName,
                         ::testing::Values(NameCase{"Reports", "Reports"}, NameCase{"", ""},
                                           NameCase{"R&-D", "R&D"}, NameCase{"&-&-", "&&"},
                                           NameCase{"café", "café"},
                                           NameCase{"café&AOQ-", "caféä"}));

INSTANTIATE_TEST_SUITE_P(
    Runs, DecodeMailboxName,
    ::testing::Values(NameCase{"&AOQ-", "ä"}, NameCase{"&ZeVnLIqe-", "日本語"},
                      NameCase{"Gr&APw-n &ZeVnLIqe-.txt", "Grün 日本語.txt"},
                      // "," stands for "/" of standard base64.
                      NameCase{"&A,8-", "\u03FF"}, NameCase{"&,,8-", "\uFFFF"},
                      NameCase{"&AP8A,w-", "ÿÿ"},
                      // A surrogate pair is one character.
                      NameCase{"&2D3eAA-", "😀"},
                      // Five bytes: the lone last byte is dropped.
                      NameCase{"&AOQA-", "ä"}));

INSTANTIATE_TEST_SUITE_P(
    MalformedStayAsStored, DecodeMailboxName,
    ::testing::Values(NameCase{"&Jjo!-", "&Jjo!-"}, NameCase{"x&Jjo!-y&AOQ-", "x&Jjo!-yä"},
                      NameCase{"abc&", "abc&"}, NameCase{"a&AOQ", "a&AOQ"},
                      NameCase{"&AOQ-b&ZeV", "äb&ZeV"},
                      // Non-zero unused bits in the last character.
                      NameCase{"&AOR-", "&AOR-"},
                      // Length 1 modulo 4 cannot be padded canonically.
                      NameCase{"&AOQAB-", "&AOQAB-"},
                      // Unpaired surrogates: lone high, lone low, high then a letter.
                      NameCase{"&2AA-", "&2AA-"}, NameCase{"&3AA-", "&3AA-"},
                      NameCase{"&2D0AQQ-", "&2D0AQQ-"},
                      // "/" and U+0000 would turn one name into a path.
                      NameCase{"&AC8-", "&AC8-"}, NameCase{"a&AAA-b", "a&AAA-b"}));

// A name that would read as this folder or its parent, or as no name at all,
// stays as stored, so no path built from names climbs out of its root.
INSTANTIATE_TEST_SUITE_P(
    DotNamesStayAsStored, DecodeMailboxName,
    ::testing::Values(NameCase{"&AC4ALg-", "&AC4ALg-"}, NameCase{"&AC4-", "&AC4-"},
                      NameCase{"&AC4-.", "&AC4-."}, NameCase{".&AC4-", ".&AC4-"},
                      NameCase{"&AC4-&AC4-", "&AC4-&AC4-"},
                      // One byte only: the run decodes to nothing.
                      NameCase{"&AA-", "&AA-"},
                      // Three dots, or dots beside other text, are names like any.
                      NameCase{"&AC4ALgAu-", "..."}, NameCase{"&AC4ALg-a", "..a"},
                      NameCase{"a&AC4ALg-", "a.."}));

struct Base64Case {
  std::string text;
  std::optional<std::string> bytes;
};

class DecodeBase64Strict : public ::testing::TestWithParam<Base64Case> {};

TEST_P(DecodeBase64Strict, AcceptsOnlyCanonicalText) {
  EXPECT_EQ(decode_base64_strict(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Canonical, DecodeBase64Strict,
                         ::testing::Values(Base64Case{"", ""}, Base64Case{"TWFu", "Man"},
                                           Base64Case{"TWE=", "Ma"}, Base64Case{"TQ==", "M"},
                                           Base64Case{"TWFuTQ==", "ManM"},
                                           Base64Case{"+/+/", "\xFB\xFF\xBF"},
                                           Base64Case{"AAAA", std::string(3, '\0')}));

INSTANTIATE_TEST_SUITE_P(
    Rejected, DecodeBase64Strict,
    ::testing::Values(Base64Case{"TWF", std::nullopt}, Base64Case{"TQ", std::nullopt},
                      Base64Case{"TR==", std::nullopt}, Base64Case{"TWF=", std::nullopt},
                      Base64Case{"TQ=A", std::nullopt}, Base64Case{"T===", std::nullopt},
                      Base64Case{"====", std::nullopt}, Base64Case{"TQ==TWFu", std::nullopt},
                      Base64Case{"TW-u", std::nullopt}, Base64Case{"TW,u", std::nullopt},
                      Base64Case{"TW u", std::nullopt}, Base64Case{"TWFu\n", std::nullopt},
                      Base64Case{"\xC3\xA4TW", std::nullopt}));

}  // namespace
}  // namespace norrith
