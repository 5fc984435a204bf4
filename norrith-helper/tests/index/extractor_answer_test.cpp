// The supervisor's reading of the worker's answer frames.
#include "index/extractor_answer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace norrith {
namespace {

using State = AnswerReader::State;

// A head whose keyword part is the text's beginning of `keyword_size`
// bytes, or, of kind 1, held apart.
std::string header(uint32_t size, uint8_t flag, uint32_t keyword_size = 0, uint8_t kind = 0) {
  std::string bytes(AnswerFrame::kHeadSize, '\0');
  std::memcpy(bytes.data(), &size, 4);
  bytes[4] = static_cast<char>(flag);
  std::memcpy(bytes.data() + 5, &keyword_size, 4);
  bytes[9] = static_cast<char>(kind);
  return bytes;
}

std::string frame(std::string_view text) { return frame_answer(DocumentText::of(std::string(text))).bytes(); }

TEST(AnswerReader, DecodesOneFrameAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    std::string text;
    bool cut;
  } cases[] = {
      {"whole", frame("Kalimera"), State::Done, "Kalimera", false},
      {"empty text", frame(""), State::Done, "", false},
      {"cut flag", header(3, 1) + "abc", State::Done, "abc", true},
      {"short header", header(3, 0).substr(0, 3), State::NeedMore, "", false},
      {"short text", header(10, 0) + "abc", State::NeedMore, "", false},
      {"bytes after the frame", frame("abc") + "x", State::Malformed, "", false},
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
        EXPECT_EQ(reader.document().text, c.text) << c.name;
        EXPECT_EQ(reader.cut(), c.cut) << c.name;
      }
    }
  }
}

TEST(AnswerReader, CarriesTheKeywordPartAsABeginningOrApart) {
  struct Case {
    const char* name;
    std::string bytes;
    State state;
    std::string keywords, text;
  } cases[] = {
      {"beginning", header(11, 0, 5) + "early words", State::Done, "early", "early words"},
      {"apart", header(5, 0, 4, 1) + "kwdsearly", State::Done, "kwds", "early"},
      {"apart, claims more than sent", header(5, 0, 9, 1) + "kwdsearly", State::NeedMore, "", ""},
      {"beginning longer than the text", header(3, 0, 4) + "abc", State::Malformed, "", ""},
      {"unknown kind", header(3, 0, 1, 4) + "abc", State::Malformed, "", ""},
      {"apart, nothing to recognise", header(5, 0, 4, 3) + "kwdsearly", State::Done, "kwds", "early"},
      {"apart, over the cap", header(3, 0, static_cast<uint32_t>(kMaxAnswerText + 1), 1), State::Malformed, "", ""},
  };
  for (const Case& c : cases) {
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
        EXPECT_EQ(reader.document().keyword_text(), c.keywords) << c.name;
        EXPECT_EQ(reader.document().text, c.text) << c.name;
      }
    }
  }
  // The frame of a document with its part apart reads back the same.
  DocumentText apart;
  apart.text = "whole text";
  apart.separate = true;
  apart.keywords = "part";
  AnswerReader reader;
  ASSERT_EQ(reader.feed(frame_answer(apart).bytes()), State::Done);
  EXPECT_EQ(reader.document().keyword_text(), "part");
  EXPECT_EQ(reader.document().text, "whole text");
  EXPECT_FALSE(reader.document().without_scans);
  // So does the reader's word that there is nothing to recognise, with
  // either kind of keyword part.
  for (bool separate : {false, true}) {
    DocumentText text = DocumentText::of("whole text");
    text.separate = separate;
    text.keywords = separate ? "part" : "";
    text.without_scans = true;
    AnswerReader back;
    ASSERT_EQ(back.feed(frame_answer(text).bytes()), State::Done);
    EXPECT_TRUE(back.document().without_scans) << separate;
    EXPECT_EQ(back.document().keyword_text(), separate ? "part" : "whole text");
  }
}

TEST(AnswerReader, ALaterPieceAfterTheFrameMakesItMalformed) {
  AnswerReader reader;
  EXPECT_EQ(reader.feed(frame("abc")), State::Done);
  EXPECT_EQ(reader.feed(""), State::Done);
  EXPECT_EQ(reader.feed("x"), State::Malformed);
  EXPECT_EQ(reader.feed(frame("abc")), State::Malformed);
}

TEST(FrameAnswer, KeepsAnOverlongTextUpToTheCapOnACharacterBoundary) {
  // "é" is two bytes; placed across the cap it is dropped whole.
  std::string text(kMaxAnswerText - 1, 'a');
  text += "\xC3\xA9 and more words past the cap";
  AnswerReader reader;
  ASSERT_EQ(reader.feed(frame(text)), State::Done);
  EXPECT_TRUE(reader.cut());
  EXPECT_EQ(reader.document().text.size(), kMaxAnswerText - 1);
  EXPECT_EQ(reader.document().text, text.substr(0, kMaxAnswerText - 1));

  std::string exact(kMaxAnswerText, 'b');
  AnswerReader whole;
  ASSERT_EQ(whole.feed(frame(exact)), State::Done);
  EXPECT_FALSE(whole.cut());
  EXPECT_EQ(whole.document().text.size(), kMaxAnswerText);
}

}  // namespace
}  // namespace norrith
