// Fuzzes the supervisor's reading of the extractor worker's answer: the input
// is what a hostile worker writes. The first byte picks where the bytes are
// split into two reads; the answer must not depend on the split, and a
// decoded answer must be exactly the frame it came from.
#include "index/extractor_answer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using norrith::AnswerReader;

AnswerReader::State read_in_pieces(std::string_view bytes, std::size_t split, AnswerReader& reader) {
  split = std::min(split, bytes.size());
  reader.feed(bytes.substr(0, split));
  return reader.feed(bytes.substr(split));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  AnswerReader whole, split;
  AnswerReader::State state = whole.feed(bytes);
  if (read_in_pieces(bytes, data[0], split) != state) std::abort();
  if (state == AnswerReader::State::Done) {
    const norrith::DocumentText& a = whole.document();
    const norrith::DocumentText& b = split.document();
    if (a.text != b.text || a.keyword_text() != b.keyword_text() || a.separate != b.separate ||
        a.without_scans != b.without_scans || whole.cut() != split.cut()) {
      std::abort();
    }
    if (a.text.size() > norrith::kMaxAnswerText || a.keyword_text().size() > norrith::kMaxAnswerText) std::abort();
    // One frame, nothing after it: framing the document again gives the
    // input (the flag aside, which only the worker sets).
    std::string again = norrith::frame_answer(a).bytes();
    if (again.size() != bytes.size() || std::memcmp(again.data(), bytes.data(), 4) != 0 ||
        again.compare(5, std::string::npos, bytes.substr(5)) != 0) {
      std::abort();
    }
  }
  return 0;
}
