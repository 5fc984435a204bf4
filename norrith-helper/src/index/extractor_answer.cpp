// Answer frames between the extractor worker and its supervisor.
#include "index/extractor_answer.h"

#include "text.h"

#include <algorithm>
#include <cstring>

namespace norrith {

namespace {

constexpr uint8_t kWhole = 0;
constexpr uint8_t kCut = 1;
constexpr std::size_t kInitialReserve = std::size_t{1} << 20;

}  // namespace

std::string frame_answer(std::string_view text) {
  bool cut = text.size() > kMaxAnswerText;
  if (cut) text = utf8_whole_prefix(text.substr(0, kMaxAnswerText));
  uint32_t size = static_cast<uint32_t>(text.size());
  std::string frame(sizeof size + 1 + text.size(), '\0');
  std::memcpy(frame.data(), &size, sizeof size);
  frame[sizeof size] = static_cast<char>(cut ? kCut : kWhole);
  std::memcpy(frame.data() + sizeof size + 1, text.data(), text.size());
  return frame;
}

AnswerReader::State AnswerReader::feed(std::string_view piece) {
  if (state_ == State::Done && !piece.empty()) return state_ = State::Malformed;
  if (state_ != State::NeedMore) return state_;
  if (header_filled_ < kHeaderSize) {
    std::size_t take = std::min(piece.size(), kHeaderSize - header_filled_);
    std::memcpy(header_ + header_filled_, piece.data(), take);
    header_filled_ += take;
    piece.remove_prefix(take);
    if (header_filled_ < kHeaderSize) return state_;
    uint32_t size = 0;
    std::memcpy(&size, header_, sizeof size);
    uint8_t flag = static_cast<uint8_t>(header_[sizeof size]);
    if (size > kMaxAnswerText || (flag != kWhole && flag != kCut)) return state_ = State::Malformed;
    expected_ = size;
    cut_ = flag == kCut;
    // The length is the worker's claim: memory follows the bytes that come.
    text_.reserve(std::min(expected_, kInitialReserve));
  }
  std::size_t missing = expected_ - text_.size();
  if (piece.size() > missing) return state_ = State::Malformed;
  text_.append(piece);
  if (text_.size() == expected_) state_ = State::Done;
  return state_;
}

}  // namespace norrith
