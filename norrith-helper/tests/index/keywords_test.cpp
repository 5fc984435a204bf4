// Tests of keyword derivation, and proof that the set-span scanner finds the
// same words as the regular-expression engine with the word class.
#include "index/keywords.h"
#include "index/test_files.h"
#include "text.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace norrith {
namespace {

// The reference: full lower-casing, then every match of the word class with
// ICU's regular-expression engine, at least 2 bytes, distinct in order.
std::string regex_keywords(std::string_view text) {
  if (text.empty()) return "";
  std::string lowered = to_lower(text);
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString(kWordCharClass, -1, US_INV) + "+", 0, parse_error, status));
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(lowered);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  std::set<std::string> seen;
  std::string result;
  while (matcher->find(status) && U_SUCCESS(status)) {
    std::string word;
    matcher->group(status).toUTF8String(word);
    if (word.size() < 2 || !seen.insert(word).second) continue;
    if (!result.empty()) result += ' ';
    result += word;
  }
  return result;
}

struct Case {
  const char* input;
  const char* expected;
};

TEST(ExtractKeywords, Table) {
  const Case cases[] = {
      {"The the THE theme", "the theme"},
      {"a I x 7", ""},
      {"\xC3\xA9 \xC3\xA0", "\xC3\xA9 \xC3\xA0"},  // é à
      {"hello_world, e-mail 2024-03-05", "hello_world mail 2024 03 05"},
      {"Stra\xC3\x9F" "e STRASSE", "stra\xC3\x9F" "e strasse"},  // ß is not folded
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0 \xE4\xB8\xAD",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0 \xE4\xB8\xAD"},  // 日本語の文章 中
      {"Fish &amp; Chips", "fish amp chips"},
      {"", ""},
      {"!?. -- ,;: ()", ""},
      {"  leading and trailing  ", "leading and trailing"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // İ lower-cases to i + combining dot, one word
      {"\xCE\x8F\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x8E\xCF\x83\xCE\xBF\xCF\x82"},  // ΏΣΟΣ: final sigma
      {"caf\x65\xCC\x81 cafe\xCC\x81", "cafe\xCC\x81"},  // combining mark joins
      {"a\xE2\x80\x8D" "b x\xE2\x80\x8C", "a\xE2\x80\x8D" "b x\xE2\x80\x8C"},  // join controls
      {"\xD9\xA3\xD9\xA4 \xE2\x85\xA0\xE2\x85\xA1", "\xD9\xA3\xD9\xA4 \xE2\x85\xB0\xE2\x85\xB1"},  // ٣٤, Ⅰ Ⅱ (Nl, Alphabetic)
      {"x\xE2\x80\xBFy a\xE2\x80\x94" "b", "x\xE2\x80\xBFy"},  // ‿ joins, — splits
      {"\xF0\x9F\x98\x80 smile \xF0\x9F\x98\x80", "smile"},  // emoji are not word characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_keywords(c.input), c.expected) << c.input;
    EXPECT_EQ(regex_keywords(c.input), c.expected) << c.input;
  }
}

TEST(ExtractWordsBeyond, LeavesOutTheKeywordsAndRepeats) {
  struct Case {
    std::string text, keywords, words;
  } cases[] = {
      {"Alpha beta GAMMA beta delta", "alpha beta", "gamma delta"},
      {"alpha beta", "alpha beta", ""},
      {"", "alpha", ""},
      {"Straße STRASSE x", "", "straße strasse"},
      // A keyword is a whole word: "alphabet" is not "alpha".
      {"alphabet alpha", "alpha", "alphabet"},
      // Number characters stay inside words, as the full-text tokenizer keeps
      // them: x², ½, the Ethiopic numerals ፩፪.
      {"x\xC2\xB2 \xC2\xBD \xE1\x8D\xA9\xE1\x8D\xAA", "x", "x\xC2\xB2 \xC2\xBD \xE1\x8D\xA9\xE1\x8D\xAA"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_words_beyond(c.text, c.keywords), c.words) << c.text;
}

TEST(ExtractKeywords, InvalidUtf8IsReplacedNotFatal) {
  EXPECT_EQ(extract_keywords("ab\xFF" "cd"), regex_keywords("ab\xFF" "cd"));
  EXPECT_EQ(extract_keywords("ab\xFF" "cd"), "ab cd");
}

// Every code point between two letters: a word character joins them into one
// three-character word, anything else splits them into dropped single letters.
TEST(ExtractKeywords, ScannerAgreesWithRegexOnEveryCodePoint) {
  std::string text;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    char buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    text += 'q';
    text.append(buffer, static_cast<std::size_t>(length));
    text += "q ";
  }
  std::string scanned = extract_keywords(text);
  EXPECT_EQ(scanned, regex_keywords(text));
  EXPECT_GT(scanned.size(), 100000u);
}

class KeywordsCorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::is_directory(std::filesystem::path(NORRITH_CORPUS_DIR) / "expected")) {
      GTEST_SKIP() << "no sample documents at " << NORRITH_CORPUS_DIR;
    }
  }
  static std::vector<std::string> texts() {
    std::vector<std::string> all;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(NORRITH_CORPUS_DIR) / "expected")) {
      all.push_back(test::read_file(entry.path().string()));
    }
    return all;
  }
};

TEST_F(KeywordsCorpusTest, ScannerAgreesWithRegexOnSampleTexts) {
  std::vector<std::string> samples = texts();
  ASSERT_FALSE(samples.empty());
  for (const std::string& text : samples) {
    std::string scanned = extract_keywords(text);
    EXPECT_FALSE(scanned.empty());
    EXPECT_EQ(scanned, regex_keywords(text));
  }
}

// Prints the two timings; no assertion, since sanitizer builds slow the two
// sides differently.
TEST_F(KeywordsCorpusTest, ScannerAndRegexTimings) {
  std::string all;
  for (const std::string& text : texts()) all += text + "\n";
  auto time = [&](auto function) {
    auto start = std::chrono::steady_clock::now();
    std::size_t sink = 0;
    for (int i = 0; i < 20; ++i) sink += function(all).size();
    EXPECT_GT(sink, 0u);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  double regex_ms = time(regex_keywords);
  double scan_ms = time(extract_keywords);
  std::printf("keywords over %zu bytes x20: scanner %.1f ms, regex %.1f ms\n", all.size(), scan_ms, regex_ms);
}

}  // namespace
}  // namespace norrith
