// The supervisor's reading of the worker's answer frames.
#include "index/extractor_answer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace norrith {
namespace {

using State = AnswerReader::State;

std::string header(uint32_t size, uint8_t flag) {
  std::string bytes(5, '\0');
  std::memcpy(bytes.data(), &size, 4);
  bytes[4] = static_cast<char>(flag);
  return bytes;
}

TEST(AnswerReader, DecodesOneFrameAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    std::string text;
    bool cut;
  } cases[] = {
      {"whole", frame_answer("Kalimera"), State::Done, "Kalimera", false},
      {"empty text", frame_answer(""), State::Done, "", false},
      {"cut flag", header(3, 1) + "abc", State::Done, "abc", true},
      {"short header", header(3, 0).substr(0, 3), State::NeedMore, "", false},
      {"short text", header(10, 0) + "abc", State::NeedMore, "", false},
      {"bytes after the frame", frame_answer("abc") + "x", State::Malformed, "", false},
      {"empty frame with bytes after", header(0, 0) + "garbage", State::Malformed, "", false},
      {"unknown flag", header(3, 7) + "abc", State::Malformed, "", false},
      {"claims more than the cap", header(static_cast<uint32_t>(kMaxAnswerText + 1), 0), State::Malformed, "", false},
      {"claims 4 GiB", header(0xFFFFFFFFu, 0) + "abc", State::Malformed, "", false},
  };
  for (const Case& c : cases) {
    // Whole, and one byte at a time: the split never changes the outcome.
    for (bool bytewise : {false, true}) {
      AnswerReader reader;
      State state = State::NeedMore;
      if (bytewise) {
        for (char byte : c.bytes) state = reader.feed(std::string_view(&byte, 1));
      } else {
        state = reader.feed(c.bytes);
      }
      EXPECT_EQ(state, c.state) << c.name << (bytewise ? " bytewise" : "");
      if (state == State::Done) {
        EXPECT_EQ(reader.text(), c.text) << c.name;
        EXPECT_EQ(reader.cut(), c.cut) << c.name;
      }
    }
  }
}

TEST(AnswerReader, ALaterPieceAfterTheFrameMakesItMalformed) {
  AnswerReader reader;
  EXPECT_EQ(reader.feed(frame_answer("abc")), State::Done);
  EXPECT_EQ(reader.feed(""), State::Done);
  EXPECT_EQ(reader.feed("x"), State::Malformed);
  EXPECT_EQ(reader.feed(frame_answer("abc")), State::Malformed);
}

TEST(FrameAnswer, KeepsAnOverlongTextUpToTheCapOnACharacterBoundary) {
  // "é" is two bytes; placed across the cap it is dropped whole.
  std::string text(kMaxAnswerText - 1, 'a');
  text += "\xC3\xA9 and more words past the cap";
  AnswerReader reader;
  ASSERT_EQ(reader.feed(frame_answer(text)), State::Done);
  EXPECT_TRUE(reader.cut());
  EXPECT_EQ(reader.text().size(), kMaxAnswerText - 1);
  EXPECT_EQ(reader.text(), text.substr(0, kMaxAnswerText - 1));

  std::string exact(kMaxAnswerText, 'b');
  AnswerReader whole;
  ASSERT_EQ(whole.feed(frame_answer(exact)), State::Done);
  EXPECT_FALSE(whole.cut());
  EXPECT_EQ(whole.text().size(), kMaxAnswerText);
}

}  // namespace
}  // namespace norrith
