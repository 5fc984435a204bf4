// Entry fields and the row-to-JSON form.
#include "index/entry.h"

#include "config.h"
#include "index/extractor_answer.h"
#include "index/extractor_service.h"
#include "index/readers/reader.h"
#include "index/keywords.h"
#include "index/sharing.h"
#include "text.h"

#include <sqlite3.h>

#include <array>
#include <limits>

namespace norrith {

namespace {

// The bound is inclusive: extracts_text turns down larger sizes only, and build_entry passes the
// same number to read_file.
constexpr int64_t kMaxExtractedFileSize = 10485760;
constexpr std::string_view kSidecarSuffix = ".meta";

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // The shift moves day 0 to 0000-03-01, so that years start in March and a leap day falls at the
  // end of its year. Day 0 of 1970 becomes 719468: era 4, day 135080 of that era, year 369 of it
  // and day 306 of that year, which is 1 January.
  days += 719468;
  // Integer division truncates toward zero, so negative days are first moved down by 146096 to get
  // the floor: day -1 lands in era -1, not 0.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  year = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the year that began the March before; the example above
  // yields 1969 up to here and 1970 after.
  if (month <= 2) ++year;
}

// Fills exactly `width` characters from the right, padding with zeros (7 in width 2 gives "07").
// It writes no terminator, and digits that do not fit are dropped, so callers keep the value in
// range.
void put_digits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Shared by build_entry and entry_extracts_text, so that the forecast and the real work use one
// rule. The extension is expected in the lower-cased form that file_extension gives.
bool extracts_text(const EntrySource& source, bool is_directory, int64_t size, std::string_view extension) {
  if (!source.extract_keywords || is_directory || size > kMaxExtractedFileSize) return false;
  return source.indexed ? source.indexed->contains(extension) : is_indexed_extension(extension);
}

// Checks the type before reading, because SQLite would otherwise convert a number or a blob to
// text; those and NULL give the fallback.
std::string column_text(sqlite3_stmt* row, int column, const char* fallback) {
  if (sqlite3_column_type(row, column) != SQLITE_TEXT) return fallback;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  // The byte count is asked for after the text, so it is the length of the UTF-8 form, and it
  // keeps text with a zero byte inside whole.
  std::string_view value(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
  if (!is_valid_utf8(value)) return fallback;
  return std::string(value);
}

// Seconds from 1970 to the first second of year 10000, the end of the
// four-digit years.
constexpr int64_t kEndOfFourDigitYears = 253402300800;
// Length of "1970-01-01T00:00:00" without a terminator; buffers of this size are not C strings.
constexpr std::size_t kTimeTextLength = 19;

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // The inverse of civil_from_days, with the same March-based year. 1970-01-01 counts as year
  // 1969, day 306: era 4 and day 135080 of it, and 584388 + 135080 - 719468 is 0.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Writes the time text of a time in range into `text`.
void format_time_text(int64_t seconds, char (&text)[kTimeTextLength]) {
  // Plain division and remainder are enough because callers pass no negative time. 86399 gives day
  // 0 and 86399 seconds of that day, written as 23:59:59.
  int64_t days = seconds / 86400;
  unsigned of_day = static_cast<unsigned>(seconds % 86400);
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  put_digits(text, static_cast<unsigned>(year), 4);
  text[4] = '-';
  put_digits(text + 5, month, 2);
  text[7] = '-';
  put_digits(text + 8, day, 2);
  text[10] = 'T';
  put_digits(text + 11, of_day / 3600, 2);
  text[13] = ':';
  put_digits(text + 14, of_day / 60 % 60, 2);
  text[16] = ':';
  put_digits(text + 17, of_day % 60, 2);
}

// The value of a run of decimal digits; -1 when one is not a digit.
int64_t digits_value(std::string_view digits) {
  // An empty run gives 0, and there is no overflow check: the callers pass two or four digits.
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string format_file_time(int64_t seconds) {
  // Uses the range test of time_key, so a time formats to "" exactly when its key is kNoTime.
  if (time_key(seconds) == kNoTime) return "";
  char text[kTimeTextLength];
  format_time_text(seconds, text);
  return std::string(text, sizeof text);
}

// Keys in range are 0 or more, so they cannot collide with the negative kNoTime and kOddTime.
int64_t time_key(int64_t seconds) {
  return seconds >= 0 && seconds < kEndOfFourDigitYears ? seconds : kNoTime;
}

// The length is checked first, which makes the fixed offsets below valid. "1970-01-02T00:00:01"
// gives 86401, while the same text with a space for the "T" gives kOddTime.
int64_t time_key_of_text(std::string_view text) {
  if (text.empty()) return kNoTime;
  if (text.size() != kTimeTextLength) return kOddTime;
  const int64_t year = digits_value(text.substr(0, 4));
  const int64_t month = digits_value(text.substr(5, 2));
  const int64_t day = digits_value(text.substr(8, 2));
  const int64_t hour = digits_value(text.substr(11, 2));
  const int64_t minute = digits_value(text.substr(14, 2));
  const int64_t second = digits_value(text.substr(17, 2));
  // The -1 that digits_value returns for a non-digit fails these bounds too. The month must be
  // within 1 to 12 before it indexes kMonthDays below.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return kOddTime;
  }
  // Only the one text that formats from the seconds has them as its key:
  // the separators in place and no day past the end of its month.
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') return kOddTime;
  // 2000 is a leap year and 2100 is not, so "2100-02-29T00:00:00" is an odd time.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0)) return kOddTime;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

FileTimes file_times(const std::optional<FileMeta>& meta) {
  if (!meta) return {};
  FileTimes times;
  times.modified = format_file_time(meta->modified_seconds);
  if (meta->created_seconds) times.created = format_file_time(*meta->created_seconds);
  return times;
}

// "Report.PDF" gives "pdf", "README" gives "readme", and a name ending in a dot gives "".
std::string file_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return to_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

std::string parent_path_of(std::string_view relative_path) {
  std::size_t slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(relative_path.substr(0, slash));
}

bool is_indexed_extension(std::string_view extension) { return find_reader(extension) != nullptr; }

// Each separator ends an item, so ", " also produces an empty one, which goes through the same
// reader test as the rest. ".PDF" is looked up as "pdf".
IndexedExtensions::IndexedExtensions(const Config& config) {
  const std::string setting = config.get("indexed_extensions");
  std::size_t at = 0;
  while (at < setting.size()) {
    std::size_t end = setting.find_first_of(", \t", at);
    if (end == std::string::npos) end = setting.size();
    std::string_view item = std::string_view(setting).substr(at, end - at);
    if (item.starts_with('.')) item.remove_prefix(1);
    std::string extension = to_lower(item);
    if (is_indexed_extension(extension)) listed_.push_back(std::move(extension));
    at = end + 1;
  }
  // A setting that names no extension with a reader therefore means all of them, not none.
  all_ = listed_.empty();
}

// Compares exactly, so the extension has to be lower-cased already, as the listed ones are.
bool IndexedExtensions::contains(std::string_view extension) const {
  if (all_) return is_indexed_extension(extension);
  for (const std::string& listed : listed_) {
    if (listed == extension) return true;
  }
  return false;
}

bool keywords_enabled(const Config& config) { return config.get("keywords") != "off"; }

std::size_t max_document_text(const Config& config) {
  const int64_t bytes = config.get_int("max_document_text", static_cast<int64_t>(kDefaultDocumentText));
  // Tested before the cast to unsigned: a negative number would turn into a huge one and be cut to
  // kMaxAnswerText instead of giving the default. Zero is kept as a real setting.
  if (bytes < 0) return kDefaultDocumentText;
  return std::min(static_cast<std::size_t>(bytes), kMaxAnswerText);
}

// Without a sidecar the defaults stay, with acl "[]". With one, meta_modified is set even if its
// content cannot be read, and acl is then "" rather than "[]".
SidecarState sidecar_state(const EntryPlace& place, int folder_fd, const std::optional<FileMeta>& sidecar_meta) {
  SidecarState state;
  if (!sidecar_meta) return state;
  state.meta_modified = format_file_time(sidecar_meta->modified_seconds);
  SharingMetadata sharing = {"", "", "[]"};  // what an unreadable sidecar gives
  if (place.storage != nullptr && folder_fd >= 0) {
    // Built from the name on disk, not the decoded one, because it is used to open the file:
    // "a.pdf" has "a.pdf.meta".
    const std::string sidecar_name = place.name + std::string(kSidecarSuffix);
    sharing = read_sharing_metadata(*place.storage, folder_fd, place.folder_path, sidecar_name.c_str());
  }
  state.acl = std::move(sharing.acl);
  state.access_key = std::move(sharing.access_key);
  state.locks = std::move(sharing.locks);
  return state;
}

// The sidecar's time goes out through `meta_modified`, as FileEntry has no field for it. Missing
// metadata makes the entry a file of size 0 with empty times.
FileEntry build_entry(const EntrySource& source, std::string& meta_modified) {
  FileEntry entry;
  entry.path = source.relative_path;
  entry.name = source.decoded_name;
  entry.is_directory = source.meta && source.meta->is_directory ? 1 : 0;
  if (!entry.is_directory) {
    entry.extension = file_extension(source.decoded_name);
    entry.size = source.meta ? source.meta->size : 0;
  }
  FileTimes times = file_times(source.meta);
  entry.date_modified = std::move(times.modified);
  entry.date_created = std::move(times.created);

  const EntryPlace& place = source.place;
  // Needs the size and extension set above; for a folder they are still 0 and "".
  const bool extracts = extracts_text(source, entry.is_directory != 0, entry.size, entry.extension);
  // Declared at this level so that the handle outlives both uses of folder_fd, the sidecar and the
  // document. The folder is reopened only if one of them is to be read.
  DirectoryHandle reopened;
  int folder_fd = place.folder_fd;
  if (folder_fd < 0 && place.storage != nullptr && (source.sidecar_meta || extracts)) {
    reopened = place.storage->open_folder(place.folder_path);
    folder_fd = reopened.fd();
  }

  SidecarState sidecar = sidecar_state(place, folder_fd, source.sidecar_meta);
  meta_modified = std::move(sidecar.meta_modified);
  entry.acl = std::move(sidecar.acl);
  entry.access_key = std::move(sidecar.access_key);
  entry.locks = std::move(sidecar.locks);

  // The document's bytes are read here, through the storage's rule and as a
  // regular file only, so the extractor never opens anything itself.
  std::string document;
  // When the read fails, the entry is still returned, with empty keywords and text and
  // without_scans false.
  if (extracts && folder_fd >= 0 &&
      place.storage->read_file(folder_fd, place.folder_path, place.name.c_str(),
                               static_cast<std::size_t>(kMaxExtractedFileSize), document)) {
    const DocumentText text = extract_document_isolated(document, entry.extension, source.disk_path, place.account,
                                                        source.max_document_text);
    // Swapping with a temporary releases the buffer, which clear() may keep, before the keyword
    // work starts.
    std::string().swap(document);  // the document's bytes are not needed past here
    entry.without_scans = text.without_scans;
    // Comes before content_text, which is made of the words these keywords do not cover.
    entry.content_keywords = extract_keywords(text.keyword_text());
    // A text that is all keyword part adds no word, unless it holds words
    // the keyword rule cuts (number characters, all of them outside ASCII).
    if (text.separate || text.keyword_size < text.text.size() || !is_ascii(text.text)) {
      entry.content_text = extract_words_beyond(text.text, entry.content_keywords);
    }
  }
  entry.parent_path = parent_path_of(entry.path);
  return entry;
}

// Decides from the source's fields without opening the file, so true does not promise that the
// read in build_entry will succeed.
bool entry_extracts_text(const EntrySource& source) {
  const bool is_directory = source.meta && source.meta->is_directory;
  return extracts_text(source, is_directory, source.meta ? source.meta->size : 0,
                       is_directory ? std::string() : file_extension(source.decoded_name));
}

// The statement must stand on a row. Columns of an unexpected type become defaults instead of
// errors.
Json entry_object_from_row(sqlite3_stmt* row, bool with_locks) {
  Json object = Json::object();
  object["path"] = column_text(row, 0, "");
  object["name"] = column_text(row, 1, "");
  object["extension"] = column_text(row, 2, "");
  int64_t is_directory = 0;
  if (sqlite3_column_type(row, 3) == SQLITE_INTEGER) {
    int64_t value = sqlite3_column_int64(row, 3);
    // A value outside 32 bits counts as 0, not as a truncated number: 2147483648 gives 0.
    if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
      is_directory = value;
    }
  }
  object["is_directory"] = is_directory;
  object["size"] = sqlite3_column_type(row, 4) == SQLITE_INTEGER ? sqlite3_column_int64(row, 4) : 0;
  object["date_modified"] = column_text(row, 5, "");
  object["date_created"] = column_text(row, 6, "");
  object["acl"] = column_text(row, 7, "");
  object["access_key"] = column_text(row, 8, "");
  object["content_keywords"] = column_text(row, 9, "");
  object["parent_path"] = column_text(row, 10, "");
  // Column 11 is touched only on request, so a statement without it can be used when with_locks is
  // false.
  if (with_locks) object["locks"] = column_text(row, 11, "[]");
  return object;
}

}  // namespace norrith
