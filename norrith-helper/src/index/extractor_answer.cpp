// Answer frames between the extractor worker and its supervisor.
#include "index/extractor_answer.h"

#include "text.h"

#include <algorithm>
#include <cstring>

namespace norrith {

namespace {

// Turns a DocumentText into one length-prefixed frame and back. frame_answer caps the parts and
// fills the head; AnswerReader::feed collects the head across pieces, checks it, then routes the
// remaining bytes to keywords first and text second. The constants are the byte values both
// directions share, so changing one changes the frame format.
constexpr uint8_t kWhole = 0;
constexpr uint8_t kCut = 1;
constexpr uint8_t kPrefix = 0;
constexpr uint8_t kApart = 1;
// Or'ed into the kind: the document has no page for recognition.
constexpr uint8_t kWithoutScans = 2;
constexpr std::size_t kInitialReserve = std::size_t{1} << 20;

// The text within the cap, on a character boundary.
std::string_view capped(std::string_view text) {
  return text.size() > kMaxAnswerText ? utf8_whole_prefix(text.substr(0, kMaxAnswerText)) : text;
}

// Appends up to `wanted - into.size()` bytes of the piece; what was taken.
std::size_t fill(std::string& into, std::size_t wanted, std::string_view piece) {
  // Doubling what has arrived keeps a claimed length from being allocated up front: for a claim of
  // 64 MiB the first piece reserves 1 MiB, and once 1 MiB is in the next reserves 2 MiB.
  if (into.capacity() < wanted) into.reserve(std::min(wanted, std::max(into.size() * 2, kInitialReserve)));
  const std::size_t take = std::min(piece.size(), wanted - into.size());
  into.append(piece.substr(0, take));
  return take;
}

}  // namespace

AnswerFrame frame_answer(const DocumentText& document) {
  AnswerFrame frame;
  frame.text = capped(document.text);
  const bool cut = frame.text.size() < document.text.size();
  uint32_t keyword_size;
  if (document.separate) {
    frame.keywords = capped(document.keywords);
    keyword_size = static_cast<uint32_t>(frame.keywords.size());
  } else {
    // Capping may leave the text shorter than its keyword part, and feed rejects a prefix longer
    // than its text, hence the clamp.
    keyword_size = static_cast<uint32_t>(std::min(document.keyword_size, frame.text.size()));
  }
  const uint32_t text_size = static_cast<uint32_t>(frame.text.size());
  // Head layout: text length in bytes 0 to 3, cut flag in 4, keyword length in 5 to 8, kind in 9.
  // memcpy is needed because offset 5 is not aligned for a uint32_t.
  std::memcpy(frame.head, &text_size, 4);
  frame.head[4] = static_cast<char>(cut ? kCut : kWhole);
  std::memcpy(frame.head + 5, &keyword_size, 4);
  frame.head[9] = static_cast<char>((document.separate ? kApart : kPrefix) | (document.without_scans ? kWithoutScans : 0));
  return frame;
}

std::string AnswerFrame::bytes() const {
  std::string all(head, kHeadSize);
  all.append(keywords);
  all.append(text);
  return all;
}

AnswerReader::State AnswerReader::feed(std::string_view piece) {
  // An empty piece after Done changes nothing, while Malformed is final.
  if (state_ == State::Done && !piece.empty()) return state_ = State::Malformed;
  if (state_ != State::NeedMore) return state_;
  if (header_filled_ < AnswerFrame::kHeadSize) {
    std::size_t take = std::min(piece.size(), AnswerFrame::kHeadSize - header_filled_);
    std::memcpy(header_ + header_filled_, piece.data(), take);
    header_filled_ += take;
    piece.remove_prefix(take);
    if (header_filled_ < AnswerFrame::kHeadSize) return state_;
    uint32_t text_size = 0;
    uint32_t keyword_size = 0;
    std::memcpy(&text_size, header_, 4);
    std::memcpy(&keyword_size, header_ + 5, 4);
    const uint8_t flag = static_cast<uint8_t>(header_[4]);
    // Masking leaves the bare kind: 3 becomes kApart, but 4 stays 4 and is rejected below.
    const uint8_t kind = static_cast<uint8_t>(header_[9] & ~kWithoutScans);
    if (text_size > kMaxAnswerText || keyword_size > kMaxAnswerText || (flag != kWhole && flag != kCut) ||
        (kind != kPrefix && kind != kApart) || (kind == kPrefix && keyword_size > text_size)) {
      return state_ = State::Malformed;
    }
    expected_text_ = text_size;
    cut_ = flag == kCut;
    document_.separate = kind == kApart;
    document_.without_scans = (header_[9] & kWithoutScans) != 0;
    if (document_.separate) {
      expected_keywords_ = keyword_size;
    } else {
      document_.keyword_size = keyword_size;
    }
  }
  // The lengths are the worker's claim: memory follows the bytes that come.
  piece.remove_prefix(fill(document_.keywords, expected_keywords_, piece));
  // For a prefix kind expected_keywords_ is 0, so the keyword step takes nothing and every byte
  // lands here.
  if (!piece.empty()) piece.remove_prefix(fill(document_.text, expected_text_, piece));
  if (!piece.empty()) return state_ = State::Malformed;
  // With both lengths 0 the head alone completes the answer.
  if (document_.keywords.size() == expected_keywords_ && document_.text.size() == expected_text_) {
    state_ = State::Done;
  }
  return state_;
}

}  // namespace norrith
