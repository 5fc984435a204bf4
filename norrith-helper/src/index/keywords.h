// Reduces extracted text to its distinct lower-cased words. Called by the
// account indexer and the watcher's change application after text extraction.
#pragma once

#include <string>
#include <string_view>

namespace norrith {

// Unicode word characters as an ICU set/regular-expression class: letters of
// any script, marks, decimal digits, connector punctuation, join controls.
// The sidecar patterns spell `\w` with it too.
inline constexpr const char kWordCharClass[] = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\u200C\u200D])";

// The same with every number character (superscripts, fractions, numerals of
// other scripts): the full-text tokenizer keeps them inside its tokens, so a
// searched "x²" or "½" is one token, and the whole text must hold it as one.
inline constexpr const char kTextWordCharClass[] = R"([\p{Alphabetic}\p{M}\p{N}\p{Pc}\u200C\u200D])";

// Distinct words (runs of Unicode word characters of at least 2 bytes) of
// the fully lower-cased text, in order of first occurrence, joined by spaces.
// Thread-safe.
std::string extract_keywords(std::string_view text);

// The distinct words of `text` (runs of kTextWordCharClass characters of at
// least 2 bytes, lower-cased) that are not among `keywords` (words joined by
// spaces, as extract_keywords gives them): what a document's whole text adds
// to its keywords. Thread-safe.
std::string extract_words_beyond(std::string_view text, std::string_view keywords);

}  // namespace norrith
