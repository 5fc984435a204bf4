// The worker's answer to the extractor supervisor: a head of the text's
// length (4 bytes, host order; both ends are the same build), a 1-byte flag
// saying whether the text was cut at the cap, the keyword part's length (4
// bytes) and a 1-byte kind (0: the part is the text's beginning; 1: it is
// held apart and comes first; 2 added: the document has no page for
// recognition), then the separate keyword part when there is
// one, then the text. The supervisor treats the worker as hostile: it is the
// process a malicious document runs in, so any frame that is not exactly one
// well-formed answer is a crash.
#pragma once

#include "index/readers/reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norrith {

// The most text one document may yield. A larger text (a huge presentation)
// keeps its first kMaxAnswerText bytes, cut on a character boundary.
constexpr std::size_t kMaxAnswerText = std::size_t{64} << 20;

// A frame to send: its head and views of the document's own strings, so a
// text of megabytes leaves in one gathered send without being copied.
struct AnswerFrame {
  static constexpr std::size_t kHeadSize = 10;
  char head[kHeadSize];
  std::string_view keywords;  // empty unless held apart
  std::string_view text;

  std::string bytes() const;  // the whole frame in one string
};

// The frame of `document`, its parts cut to kMaxAnswerText first. The views
// point into `document`, which must outlive the frame.
AnswerFrame frame_answer(const DocumentText& document);

// Decodes one answer from bytes that arrive in pieces of any size.
class AnswerReader {
 public:
  enum class State { NeedMore, Done, Malformed };

  // Takes the next piece. Done once the whole frame is in; Malformed when the
  // frame claims more than the cap, a keyword part longer than the text it
  // begins, carries an unknown flag or kind, or any byte follows it, in the
  // same piece or a later one (one request, one answer), so the result never
  // depends on how the bytes were split.
  State feed(std::string_view piece);

  State state() const { return state_; }
  // After Done: the document's text and whether the worker cut it.
  DocumentText& document() { return document_; }
  bool cut() const { return cut_; }

 private:
  State state_ = State::NeedMore;
  char header_[AnswerFrame::kHeadSize] = {};
  std::size_t header_filled_ = 0;
  std::size_t expected_text_ = 0;
  std::size_t expected_keywords_ = 0;  // held apart; 0 otherwise
  bool cut_ = false;
  DocumentText document_;
};

}  // namespace norrith
