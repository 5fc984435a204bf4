// Entry JSON text written straight from rows must equal the JSON tree form
// serialised, byte for byte, whatever the stored values are.
#include "index/entry.h"
#include "index/entry_json.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

namespace norrith::testing {
namespace {

// One column value to store. The kind decides which member is bound: text for Text, integer for
// Integer, and neither for Real and Null.
struct Value {
  enum Kind { Text, Integer, Real, Null } kind;
  std::string text;
  int64_t integer = 0;
};

// A literal passed here ends at its first NUL byte, so values with an embedded NUL cannot be
// written this way.
Value text(std::string t) { return {Value::Text, std::move(t)}; }
Value integer(int64_t i) { return {Value::Integer, "", i}; }
Value null() { return {Value::Null, "", 0}; }
// Carries no number of its own; expect_same_text binds 1.5 for it.
Value real() { return {Value::Real, "", 0}; }

// Gives each test a private in-memory database with one table, through which values reach the code
// under test as real SQLite rows.
class EntryJsonTest : public ::testing::Test {
 protected:
  EntryJsonTest() {
    sqlite3_open(":memory:", &db_);
    // The columns have no declared type, so SQLite converts nothing: text("1") in the flag column
    // stays text and integer(3) in the name column stays an integer.
    sqlite3_exec(db_, "CREATE TABLE files(c0,c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11)", nullptr, nullptr, nullptr);
  }
  // Statements have to be finalized before this, since sqlite3_close refuses to close a connection
  // that still has any.
  ~EntryJsonTest() override { sqlite3_close(db_); }

  // Stores one row and compares both forms of it, with and without locks.
  void expect_same_text(const std::vector<Value>& values, const char* name) {
    // Removes the previous case's row, so the SELECT below can only return the new one.
    sqlite3_exec(db_, "DELETE FROM files", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO files VALUES(?,?,?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
    // Needs twelve values, as the index is not checked. Parameters count from 1, hence i + 1.
    for (int i = 0; i < 12; ++i) {
      const Value& v = values[static_cast<std::size_t>(i)];
      // The length is passed explicitly and the bytes go in unchecked, so ill-formed UTF-8 is
      // stored just as the case gives it.
      if (v.kind == Value::Text) sqlite3_bind_text(insert, i + 1, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
      if (v.kind == Value::Integer) sqlite3_bind_int64(insert, i + 1, v.integer);
      if (v.kind == Value::Real) sqlite3_bind_double(insert, i + 1, 1.5);
      if (v.kind == Value::Null) sqlite3_bind_null(insert, i + 1);
    }
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);

    for (bool with_locks : {false, true}) {
      sqlite3_stmt* row = nullptr;
      sqlite3_prepare_v2(db_, "SELECT * FROM files", -1, &row, nullptr);
      ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
      // Both outputs start with "prefix", which shows that the streaming form appends and leaves
      // the text already there alone.
      const std::string expected = "prefix" + dump_json(entry_object_from_row(row, with_locks));
      std::string streamed = "prefix";
      append_entry_json(row, with_locks, streamed);
      EXPECT_EQ(streamed, expected) << name;
      // Copied out of the statement, after it has moved on.
      CopiedRows copied;
      // Adds the row twice and later reads index 1, so the lookup is tested with more than one row
      // held.
      copied.add(row);
      copied.add(row);
      // Finalizing frees the column memory of the statement, so the copy can only match if it owns
      // its bytes.
      sqlite3_finalize(row);
      std::string from_copy = "prefix";
      copied.append_entry_json(1, with_locks, from_copy);
      EXPECT_EQ(from_copy, expected) << name;
    }
  }

  sqlite3* db_ = nullptr;
};

TEST_F(EntryJsonTest, MatchesTheTreeFormForEveryKindOfStoredValue) {
  std::string controls;
  // Collects the 31 control characters from 0x01 to 0x1F; NUL is left out.
  for (int c = 1; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  // Fills the columns that a case does not care about.
  const Value plain = text("x");
  struct Case {
    const char* name;
    // Twelve values in column order, with the folder flag fourth and the size fifth. 2147483648 as
    // a flag is one more than a 32-bit integer holds, so both forms must narrow it alike.
    // "12345678é" starts its two-byte letter right after eight ASCII bytes, while "1234567é" has
    // the letter straddle that boundary.
    std::vector<Value> values;
  } cases[] = {
      {"ordinary file",
       {text("Docs/report.docx"), text("report.docx"), text("docx"), integer(0), integer(12345),
        text("2024-03-05T14:07:09"), text(""), text("[{\"identity\":\"anna\",\"rights\":\"lr\"}]"), text("k"),
        text("annual report"), text("Docs"), text("[]")}},
      {"escapes and non-ASCII",
       {text("a\"b\\c/d"), text(controls + "\x7F"), text("Entwürfe ελληνικά 日本"), integer(1), integer(-7),
        text("\t"), text("\r\n"), text("\b\f"), text("\\\""), text(""), text("/"), text("\"")}},
      {"edges of well-formed UTF-8",
       {text("\xC2\x80 \xDF\xBF"), text("\xE0\xA0\x80 \xED\x9F\xBF"), text("\xEE\x80\x80 \xEF\xBF\xBF"),
        integer(0), integer(0), text("\xF0\x90\x80\x80"), text("\xF4\x8F\xBF\xBF"), text("😀 long enough to stride"),
        text("12345678\xC3\xA9"), text("1234567\xC3\xA9"), text("\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F"),
        text("\xE2\x82\xAC")}},
      {"unreadable columns take their defaults",
       {null(), integer(3), real(), text("1"), text("2"), null(),
        text("bad \xC3\x28 utf-8"), text("\xED\xA0\x80"), integer(4), real(), null(),
        null()}},
      {"integers at and past the 32-bit edge",
       {plain, plain, plain, integer(2147483648LL), integer(INT64_MIN), plain, plain, plain, plain, plain, plain,
        text("bad \xFF")}},
      {"largest 32-bit flag and size",
       {plain, plain, plain, integer(-2147483648LL), integer(INT64_MAX), plain, plain, plain, plain, plain, plain,
        plain}},
  };
  for (const Case& c : cases) expect_same_text(c.values, c.name);
}

// Takes the JSON writer's own output as the expected value, so the repair of ill-formed text must
// agree with it too.
TEST(AppendJsonString, EscapesLikeTheJsonWriterAndRepairsIllFormedText) {
  // Among the ill-formed values are sequences cut off at the end of the string, C0 AF and E0 80 AF
  // as overlong forms of a slash, ED A0 80 for the surrogate U+D800, and F4 90 80 80 for U+110000,
  // one past the last code point.
  for (std::string value : {std::string(""), std::string("plain"), std::string("q\"b\\s\x01\x1F\x7F"),
                            std::string("über"), std::string("cut \xC3"), std::string("\xF0\x9F\x98"),
                            std::string("lone \x80 byte"), std::string("overlong \xC0\xAF \xE0\x80\xAF"),
                            std::string("surrogate \xED\xA0\x80"), std::string("past the range \xF4\x90\x80\x80"),
                            std::string("\xF5\x80\x80\x80"), std::string("longest \xF4\x8F\xBF\xBF \xEF\xBF\xBF"),
                            std::string("eight ascii then \"\\ \x1B")}) {
    std::string out;
    append_json_string(value, out);
    EXPECT_EQ(out, dump_json(Json(value))) << value;
  }
}

}  // namespace
}  // namespace norrith::testing
