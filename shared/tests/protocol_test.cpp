/*
 * Pins down how payload text turns into parameters and how JSON turns into payload text. Tables of
 * cases drive the parameterized tests for the two request forms, a braced dictionary and a query
 * string, and for the response form. Round trips then send awkward values through percent_encode
 * and quote_dictionary_value and back through decode_request_payload, so encoder and decoder must
 * change together. The last tests hold the streaming writer and the in-place decoder to the
 * results of the one-piece functions.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace norrith {
namespace {

struct PayloadCase {
  std::string payload;
  RequestParams params;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PayloadCase. A failing case then shows its payload text instead of a dump of the struct's bytes.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.payload; }

class DecodeRequestPayload : public ::testing::TestWithParam<PayloadCase> {};

// Compares the whole parameter set, so an unexpected extra name fails just as a wrong value does.
TEST_P(DecodeRequestPayload, GivesParameters) {
  EXPECT_EQ(decode_request_payload(GetParam().payload), GetParam().params);
}

// White space, an empty pair of quotes, and separators with nothing between them give no
// parameters at all, not one with an empty name.
INSTANTIATE_TEST_SUITE_P(
    Empty, DecodeRequestPayload,
    ::testing::Values(PayloadCase{"", {}}, PayloadCase{" \t\r\n", {}}, PayloadCase{"\"\"", {}},
                      PayloadCase{"{}", {}}, PayloadCase{"{;;  ;}", {}}, PayloadCase{"&&", {}}));

// White space, Unicode kinds included, and one enclosing pair of quotes come off before the
// braces. A ";" splits only outside quotes and at parenthesis depth zero: in "(a;(b;c));x=1" the
// depth goes 1, 2, 1, 0, so only the last ";" splits. The first "=" ends the name, which is why
// "filter=a=b" keeps "a=b". An item without "=" is dropped, "=x" keeps its empty name, and the
// last of several equal names wins.
INSTANTIATE_TEST_SUITE_P(
    Dictionary, DecodeRequestPayload,
    ::testing::Values(
        PayloadCase{"\"{command=fetchFilesIndex;account=user1}\"",
                    {{"command", "fetchFilesIndex"}, {"account", "user1"}}},
        PayloadCase{" \u00A0{command=searchFiles;account=user1;filter=\"annual report\";}\u3000\r\n",
                    {{"command", "searchFiles"}, {"account", "user1"}, {"filter", "annual report"}}},
        PayloadCase{"{ command = searchFiles ;\taccount =  user1 }",
                    {{"command", "searchFiles"}, {"account", "user1"}}},
        PayloadCase{"{filter=\"a;b\"}", {{"filter", "a;b"}}},
        PayloadCase{"{filter=(a;b);x=1}", {{"filter", "(a;b)"}, {"x", "1"}}},
        PayloadCase{"{filter=(a;(b;c));x=1}", {{"filter", "(a;(b;c))"}, {"x", "1"}}},
        // Parentheses inside quotes do not count.
        PayloadCase{"{f=\"(\";g=1}", {{"f", "("}, {"g", "1"}}},
        // Quotes inside parentheses still hide ";" from the split, and vice versa.
        PayloadCase{"{f=(\";\");g=1}", {{"f", "(\";\")"}, {"g", "1"}}},
        // An unmatched ")" takes the depth below zero: no later ";" splits.
        PayloadCase{"{a=x);b=y;c=z}", {{"a", "x);b=y;c=z"}}},
        // Only quotation marks at the ends of a value are removed.
        PayloadCase{"{filter=say \"hi\" there}", {{"filter", "say \"hi\" there"}}},
        PayloadCase{"{filter=\"\"x\"\"}", {{"filter", "x"}}},
        PayloadCase{"{filter= \" padded \" }", {{"filter", " padded "}}},
        PayloadCase{"{filter=a=b}", {{"filter", "a=b"}}},
        PayloadCase{"{=x}", {{"", "x"}}},
        PayloadCase{"{command=searchFiles;account=user1;verbose}",
                    {{"command", "searchFiles"}, {"account", "user1"}}},
        PayloadCase{"{account=user1;command=searchFiles;command=fetchFilesIndex}",
                    {{"account", "user1"}, {"command", "fetchFilesIndex"}}},
        // Without the closing brace the leading "{" stays on the first name.
        PayloadCase{"{command=searchFiles;account=user1",
                    {{"{command", "searchFiles"}, {"account", "user1"}}}));

// Splitting at "&" comes before decoding, so "%26" can put an "&" into a value. "+" becomes a
// space, while "%2B" gives a real plus. A "%" without two hex digits after it stays as text and
// the scan goes on at the next character: in "%%41" the first "%" is kept and "%41" becomes "A".
INSTANTIATE_TEST_SUITE_P(
    Query, DecodeRequestPayload,
    ::testing::Values(
        PayloadCase{"command=searchFiles&account=user1&filter=annual+report%21",
                    {{"command", "searchFiles"}, {"account", "user1"}, {"filter", "annual report!"}}},
        PayloadCase{"filter=%C3%A9t%C3%A9", {{"filter", "été"}}},
        PayloadCase{"filter=%c3%a9t%c3%a9", {{"filter", "été"}}},
        PayloadCase{"filter=100%", {{"filter", "100%"}}},
        PayloadCase{"filter=%zz", {{"filter", "%zz"}}},
        PayloadCase{"filter=%4", {{"filter", "%4"}}},
        PayloadCase{"filter=%%41", {{"filter", "%A"}}},
        PayloadCase{"filter=%2B+%26", {{"filter", "+ &"}}},
        // Bytes that are not UTF-8 become U+FFFD.
        PayloadCase{"filter=%FFa%C3", {{"filter", "\uFFFDa\uFFFD"}}},
        // Trimmed before decoding, so encoded spaces at the ends stay.
        PayloadCase{" a = %20x%20 ", {{"a", " x "}}},
        // Names are not decoded; quotes in values are kept.
        PayloadCase{"a%20b=1&f=\"x\"&z=1", {{"a%20b", "1"}, {"f", "\"x\""}, {"z", "1"}}},
        PayloadCase{"novalue&&a=1&a=2", {{"a", "2"}}},
        PayloadCase{"command=SearchFiles&account=user1",
                    {{"command", "SearchFiles"}, {"account", "user1"}}},
        // Text between escapes moves down by what the escapes before it saved.
        PayloadCase{"a=x%41yy+z%42&b=%41%42%43&c=++%2B+", {{"a", "xAyy zB"}, {"b", "ABC"}, {"c", "  + "}}},
        PayloadCase{"a=%+41&b=%%%41%&c=ab%41", {{"a", "% 41"}, {"b", "%%A%"}, {"c", "abA"}}}));

struct ResponseCase {
  std::string json;
  std::string payload;
};

class EncodeResponsePayload : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(EncodeResponsePayload, WrapsEscapedJson) {
  EXPECT_EQ(encode_response_payload(GetParam().json), GetParam().payload);
}

// Each quotation mark and backslash of the JSON gets one backslash in front, and all other text
// passes unchanged. The two characters \" inside a JSON string thus become the four characters
// \\\".
INSTANTIATE_TEST_SUITE_P(
    Values, EncodeResponsePayload,
    ::testing::Values(
        ResponseCase{"[]", "{data=\"[]\";}"},
        ResponseCase{R"({"error":"Missing command or account"})",
                     R"({data="{\"error\":\"Missing command or account\"}";})"},
        // A quotation mark in a name: \" in JSON, \\\" in the payload.
        ResponseCase{R"([{"name":"a\"b"}])", R"({data="[{\"name\":\"a\\\"b\"}]";})"},
        ResponseCase{R"(["c:\\x"])", R"({data="[\"c:\\\\x\"]";})"},
        ResponseCase{"[\"日本;()\"]", "{data=\"[\\\"日本;()\\\"]\";}"}));

// Account names that the payload forms treat specially.
const std::string kAwkwardNames[] = {
    "plain",     "a+b",        "100%",       "%41",  "x&y",       "semi;colon", " spaced name ",
    "(paren",    "par)en",     "a=b",        "{braces}", "}",     "jürgen@bücher.de",
    "日本語",    "tab\there",  "\u00A0nbsp\u00A0"};

// Each name is tried in the middle and at the end of the payload. In the middle, a raw "&" would
// cut the value short; at the end, raw spaces or U+00A0 would be lost when the payload is trimmed.
TEST(PercentEncode, RoundTripsThroughQueryForm) {
  for (const std::string& name : kAwkwardNames) {
    for (const std::string& payload :
         {"command=searchFiles&account=" + percent_encode(name) + "&filter=x",
          "command=searchFiles&account=" + percent_encode(name)}) {
      RequestParams params = decode_request_payload(payload);
      EXPECT_EQ(params["account"], name) << payload;
      EXPECT_EQ(params["command"], "searchFiles") << payload;
    }
  }
}

TEST(PercentEncode, RoundTripsEveryAsciiCharacter) {
  std::string all;
  // Starts at zero, so the text holds a NUL and both functions must go by length, not by a
  // terminator.
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  EXPECT_EQ(decode_request_payload("v=" + percent_encode(all))["v"], all);
  // Letters, digits and "-._~" stay as they are. A space becomes "%20", not "+", and hex digits
  // are upper case.
  EXPECT_EQ(percent_encode("Az09-._~ +/"), "Az09-._~%20%2B%2F");
}

// Quoting must hide what the dictionary form acts on: a bare "(paren" would raise the depth and
// swallow the item after it, and " spaced name " would lose its outer spaces. The second payload
// puts the value right before the closing brace.
TEST(QuoteDictionaryValue, RoundTripsThroughDictionaryForm) {
  for (const std::string& name : kAwkwardNames) {
    for (const std::string& payload :
         {"{command=searchFiles;account=" + quote_dictionary_value(name) + ";filter=x}",
          "{command=searchFiles;account=" + quote_dictionary_value(name) + "}"}) {
      RequestParams params = decode_request_payload(payload);
      EXPECT_EQ(params["account"], name) << payload;
      EXPECT_EQ(params["command"], "searchFiles") << payload;
    }
  }
}

// The value holds three quotation marks. Kept inside the added pair they would make five, leaving
// the splitter inside quotes at the next ";" and losing the command item.
TEST(QuoteDictionaryValue, DropsQuotationMarksWithoutDisturbingOtherItems) {
  RequestParams params = decode_request_payload(
      "{account=" + quote_dictionary_value("\"a\"b;c\"") + ";command=searchFiles}");
  EXPECT_EQ(params["account"], "ab;c");
  EXPECT_EQ(params["command"], "searchFiles");
}

struct AccountCase {
  std::string payload;
  bool names_account;
};

class PayloadNamesAccount : public ::testing::TestWithParam<AccountCase> {};

TEST_P(PayloadNamesAccount, LooksAtTheDecodedParameter) {
  EXPECT_EQ(payload_names_account(GetParam().payload), GetParam().names_account);
}

// The answer is true only for a non-empty value under the exact lower-case name, in either form.
INSTANTIATE_TEST_SUITE_P(
    Values, PayloadNamesAccount,
    ::testing::Values(AccountCase{"{account=u;command=x}", true},
                      AccountCase{"command=x&account=u", true},
                      AccountCase{"\"{ account = \"u\" }\"", true}, AccountCase{"", false},
                      AccountCase{"{command=x}", false}, AccountCase{"{account=;command=x}", false},
                      AccountCase{"{account=\"\"}", false}, AccountCase{"{Account=u}", false},
                      // Text that merely contains "account=" is not the parameter.
                      AccountCase{"command=x&filter=myaccount=u", false},
                      AccountCase{"{filter=\"account=u\"}", false},
                      AccountCase{"{filter=(account=u;x=1)}", false}));

}  // namespace
}  // namespace norrith

namespace norrith {
namespace {

// The streamed form gives the text of the one-piece form however the JSON
// is cut, escapes at the cuts and pieces beyond the writer's own size
// included.
TEST(ResponsePayloadWriter, GivesTheOnePieceEncoding) {
  std::string long_text;
  // Each pass adds 11 characters, so the text has 330,000 and the last case joins to 660,001, the
  // only one above the 200,000 limit below.
  for (int i = 0; i < 30000; ++i) long_text += "[\"a\\\\b\\\"c\"]";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"nothing", {}},
      {"one piece", {R"({"deleted":["say \"hi\"","c:\\x"]})"}},
      {"cut inside escapes", {R"({"a":"\)", R"("\)", R"(\"})"}},
      {"empty pieces", {"", "[1]", ""}},
      {"longer than a piece", {long_text, "x", long_text}},
  };
  for (const Case& c : cases) {
    std::string joined, streamed;
    std::size_t outputs = 0;
    ResponsePayloadWriter writer([&](std::string_view piece) {
      streamed += piece;
      ++outputs;
    });
    for (const std::string& piece : c.pieces) {
      joined += piece;
      writer.append_json(piece);
    }
    // Must come before the comparison, since the closing text can only follow the last piece. With
    // no pieces at all it still has to yield the complete empty wrapper.
    writer.finish();
    EXPECT_EQ(streamed, encode_response_payload(joined)) << c.name;
    if (joined.size() > 200000) {
      EXPECT_GT(outputs, 2u) << c.name << ": written as it came";
    }
  }
}

TEST(DecodePayloadInPlace, LaterOccurrenceWinsAndRepairedValuesStay) {
  std::string payload = "a=%FFx&b=%C3%A9&a=1%7C2&c=%E2%82&c+=y";
  // Decoding may overwrite payload, so the comparison at the end starts again from the literal.
  PayloadParams params = decode_payload_in_place(payload);
  EXPECT_EQ(params.get("a"), "1|2");
  EXPECT_EQ(params.get("b"), "\xC3\xA9");
  // The cut-off sequence E2 82 becomes a single U+FFFD, three bytes where two were decoded.
  EXPECT_EQ(params.get("c"), "\xEF\xBF\xBD");
  EXPECT_EQ(params.get("c+"), "y");  // names are not decoded
  // A name that is absent reads as empty text.
  EXPECT_EQ(params.get("d"), "");
  // The same values as the copying decoder gives.
  for (const auto& [name, value] : decode_request_payload("a=%FFx&b=%C3%A9&a=1%7C2&c=%E2%82&c+=y")) {
    EXPECT_EQ(params.get(name), value) << name;
  }
}

}  // namespace
}  // namespace norrith
