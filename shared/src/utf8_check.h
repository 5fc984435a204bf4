// UTF-8 validation of text that arrives in pieces, of any length.
#pragma once

#include <string_view>

namespace norrith {

// Checks UTF-8 that arrives in pieces: a character may be cut between two
// pieces, and the text may be longer than any one buffer or 32-bit index.
class Utf8Checker {
 public:
  // False once the bytes fed so far cannot start well-formed UTF-8 (no
  // surrogates, no overlongs, nothing past U+10FFFF); it stays false.
  bool feed(std::string_view piece);
  // True when everything fed is well-formed and no character is left cut.
  bool complete() const { return ok_ && pending_ == 0; }

 private:
  bool ok_ = true;
  int pending_ = 0;  // continuation bytes still owed
  unsigned char low_ = 0x80;  // range of the next continuation byte
  unsigned char high_ = 0xBF;
};

}  // namespace norrith
