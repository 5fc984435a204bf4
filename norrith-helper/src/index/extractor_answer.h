// The worker's answer to the extractor supervisor: a frame of a 4-byte
// length (host order; both ends are the same build), a 1-byte flag saying
// whether the text was cut at the cap, and the text. The supervisor treats
// the worker as hostile: it is the process a malicious document runs in, so
// any frame that is not exactly one well-formed answer is a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norrith {

// The most text one document may yield. A larger text (a huge presentation)
// keeps its first kMaxAnswerText bytes, cut on a character boundary.
constexpr std::size_t kMaxAnswerText = std::size_t{64} << 20;

// The frame of `text`, cut to kMaxAnswerText first.
std::string frame_answer(std::string_view text);

// Decodes one answer from bytes that arrive in pieces of any size.
class AnswerReader {
 public:
  enum class State { NeedMore, Done, Malformed };

  // Takes the next piece. Done once the whole frame is in; Malformed when the
  // frame claims more than the cap, carries an unknown flag, or any byte
  // follows it, in the same piece or a later one (one request, one answer),
  // so the result never depends on how the bytes were split.
  State feed(std::string_view piece);

  State state() const { return state_; }
  // After Done: the text and whether the worker cut it.
  std::string& text() { return text_; }
  bool cut() const { return cut_; }

 private:
  static constexpr std::size_t kHeaderSize = 5;

  State state_ = State::NeedMore;
  char header_[kHeaderSize] = {};
  std::size_t header_filled_ = 0;
  std::size_t expected_ = 0;
  bool cut_ = false;
  std::string text_;
};

}  // namespace norrith
