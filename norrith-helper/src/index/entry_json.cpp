// Entry JSON text on the SQLite C API: the same column rules as
// `entry_object_from_row`, members written in ascending byte order of keys.
#include "index/entry_json.h"

#include "json.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace norrith {

namespace {

constexpr uint64_t kOnes = ~uint64_t{0} / 255;  // 0x0101...01

// True when one of the eight bytes needs a closer look: a control character,
// a quotation mark, a reverse solidus, or a byte of a multi-byte character.
bool needs_attention(uint64_t bytes) {
  auto has_zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & (kOnes * 0x80); };
  uint64_t below_space = (bytes - kOnes * 0x20) & ~bytes & (kOnes * 0x80);
  return (below_space | has_zero_byte(bytes ^ (kOnes * '"')) | has_zero_byte(bytes ^ (kOnes * '\\')) |
          (bytes & (kOnes * 0x80))) != 0;
}

// Length of the well-formed UTF-8 sequence starting at text[i] (a byte of at
// least 0x80): no overlong forms, no surrogates, nothing past U+10FFFF. Zero
// when it is ill-formed.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto continuation = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char lead = byte(i);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(i + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(i + 1) || !continuation(i + 2)) return 0;
    const unsigned char second = byte(i + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    const unsigned char second = byte(i + 1);
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Appends the text as a JSON string literal when it is well-formed UTF-8, in
// one pass that both checks and escapes; false, with `out` as it was, when
// it is not.
bool append_if_valid(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t kept = out.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet appended
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      uint64_t bytes;
      std::memcpy(&bytes, text.data() + i, 8);
      if (!needs_attention(bytes)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t length = sequence_length(text, i);
      if (length == 0) {
        out.resize(kept);
        return false;
      }
      i += length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
  return true;
}

void append_integer(int64_t value, std::string& out) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// A text member; `fallback` (valid, plain) when the column holds no text or
// text that is not valid UTF-8.
template <typename Columns>
void append_text_member(std::string_view key_with_quotes_and_colon, const Columns& row, int column,
                        std::string_view fallback, std::string& out) {
  out.append(key_with_quotes_and_colon);
  if (row.type(column) == SQLITE_TEXT && append_if_valid(row.text(column), out)) return;
  out.push_back('"');
  out.append(fallback);
  out.push_back('"');
}

// The one writer of the JSON form, over a statement's current row or over a
// copied row alike.
template <typename Columns>
void append_entry(const Columns& row, bool with_locks, std::string& out) {
  int64_t is_directory = 0;
  if (row.type(3) == SQLITE_INTEGER) {
    int64_t value = row.integer(3);
    if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
      is_directory = value;
    }
  }
  const int64_t size = row.type(4) == SQLITE_INTEGER ? row.integer(4) : 0;

  append_text_member("{\"access_key\":", row, 8, "", out);
  append_text_member(",\"acl\":", row, 7, "", out);
  append_text_member(",\"content_keywords\":", row, 9, "", out);
  append_text_member(",\"date_created\":", row, 6, "", out);
  append_text_member(",\"date_modified\":", row, 5, "", out);
  append_text_member(",\"extension\":", row, 2, "", out);
  out.append(",\"is_directory\":");
  append_integer(is_directory, out);
  if (with_locks) append_text_member(",\"locks\":", row, 11, "[]", out);
  append_text_member(",\"name\":", row, 1, "", out);
  append_text_member(",\"parent_path\":", row, 10, "", out);
  append_text_member(",\"path\":", row, 0, "", out);
  out.append(",\"size\":");
  append_integer(size, out);
  out.push_back('}');
}

// The current row of a statement; columns past its last read as NULL. The
// values are read through `sqlite3_column_value` once per column: the
// connection is used by this thread alone, and the plain value functions
// spare the per-call locking of the column functions.
struct StatementColumns {
  sqlite3_stmt* row;
  int count;
  sqlite3_value* value(int column) const { return column < count ? sqlite3_column_value(row, column) : nullptr; }
  int type(int column) const {
    sqlite3_value* v = value(column);
    return v ? sqlite3_value_type(v) : SQLITE_NULL;
  }
  std::string_view text(int column) const {
    sqlite3_value* v = value(column);
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
  }
  int64_t integer(int column) const { return sqlite3_value_int64(value(column)); }
};

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  // Ill-formed text is rare here; the library's replacement rules decide.
  if (!append_if_valid(text, out)) out.append(dump_json(Json(std::string(text))));
}

void append_entry_json(sqlite3_stmt* row, bool with_locks, std::string& out) {
  append_entry(StatementColumns{row, sqlite3_column_count(row)}, with_locks, out);
}

void CopiedRows::add(sqlite3_stmt* row) {
  const int count = sqlite3_column_count(row);
  for (int column = 0; column < kColumns; ++column) {
    sqlite3_value* value = column < count ? sqlite3_column_value(row, column) : nullptr;
    Cell cell{value ? sqlite3_value_type(value) : SQLITE_NULL, 0, 0, 0};
    if (cell.type == SQLITE_INTEGER) cell.integer = sqlite3_value_int64(value);
    if (cell.type == SQLITE_TEXT) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      cell.offset = text_.size();
      cell.length = static_cast<std::size_t>(sqlite3_value_bytes(value));
      text_.append(text ? text : "", cell.length);
    }
    cells_.push_back(cell);
  }
}

void CopiedRows::append_entry_json(std::size_t index, bool with_locks, std::string& out) const {
  struct Copied {
    const Cell* cells;
    std::string_view texts;
    int type(int column) const { return cells[column].type; }
    std::string_view text(int column) const { return texts.substr(cells[column].offset, cells[column].length); }
    int64_t integer(int column) const { return cells[column].integer; }
  };
  append_entry(Copied{cells_.data() + index * kColumns, text_}, with_locks, out);
}

}  // namespace norrith
