// Keyword derivation: one pass over the lower-cased text with a frozen ICU
// set of word characters, one hash-set lookup per word.
#include "index/keywords.h"

#include "text.h"

#include <unicode/uniset.h>

#include <algorithm>
#include <climits>
#include <unordered_set>

namespace norrith {

namespace {

// Frozen, so that its UTF-8 span is fast and it is safe to share between
// threads; never destroyed, since threads still running at exit may use it.
const icu::UnicodeSet* frozen_set(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  auto* built = new icu::UnicodeSet(icu::UnicodeString(pattern, -1, US_INV), status);
  if (U_FAILURE(status)) built->clear();  // cannot happen: the classes are constants
  built->freeze();
  return built;
}

const icu::UnicodeSet& keyword_chars() {
  static const icu::UnicodeSet* set = frozen_set(kWordCharClass);
  return *set;
}

const icu::UnicodeSet& text_word_chars() {
  static const icu::UnicodeSet* set = frozen_set(kTextWordCharClass);
  return *set;
}

}  // namespace

namespace {

// Calls `take` with each word (of at least 2 bytes) of the lower-cased text.
template <typename Take>
void for_each_word(const icu::UnicodeSet& words, std::string_view lowered, Take&& take) {
  // Extracted text is bounded far below 2 GiB; ICU spans take 32-bit lengths.
  const std::size_t size = std::min<std::size_t>(lowered.size(), INT32_MAX);
  const char* data = lowered.data();
  std::size_t at = 0;
  while (at < size) {
    at += static_cast<std::size_t>(words.spanUTF8(data + at, static_cast<int32_t>(size - at),
                                                  USET_SPAN_NOT_CONTAINED));
    if (at >= size) break;
    std::size_t length = static_cast<std::size_t>(
        words.spanUTF8(data + at, static_cast<int32_t>(size - at), USET_SPAN_CONTAINED));
    std::string_view word(data + at, length);
    at += length;
    if (word.size() >= 2) take(word);
  }
}

// Distinct words, in order of first occurrence, joined by spaces, leaving
// out those already in `seen`.
std::string distinct_words(const icu::UnicodeSet& words, std::string_view lowered,
                           std::unordered_set<std::string_view>& seen) {
  std::string result;
  for_each_word(words, lowered, [&](std::string_view word) {
    if (!seen.insert(word).second) return;
    if (!result.empty()) result += ' ';
    result += word;
  });
  return result;
}

}  // namespace

std::string extract_keywords(std::string_view text) {
  if (text.empty()) return "";
  const std::string lowered = to_lower(text);
  std::unordered_set<std::string_view> seen;
  return distinct_words(keyword_chars(), lowered, seen);
}

std::string extract_words_beyond(std::string_view text, std::string_view keywords) {
  if (text.empty()) return "";
  const std::string lowered = to_lower(text);
  std::unordered_set<std::string_view> seen;
  for (std::size_t at = 0; at < keywords.size();) {
    std::size_t end = keywords.find(' ', at);
    if (end == std::string_view::npos) end = keywords.size();
    seen.insert(keywords.substr(at, end - at));
    at = end + 1;
  }
  return distinct_words(text_word_chars(), lowered, seen);
}

}  // namespace norrith
