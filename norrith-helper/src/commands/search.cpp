// File search: the filter becomes one escaped prefix phrase, bound as the
// statement's only parameter.
#include "commands/search.h"

#include "commands/dispatch.h"
#include "index/db.h"
#include "index/entry.h"
#include "log.h"
#include "log_excerpt.h"
#include "obfuscate.h"
#include "text.h"

#include <array>

namespace norrith {

namespace {

// Best match first: names weigh most, then extensions, then paths and
// keywords, then the words of the rest of a document (a word met only far
// into a document says less of it than one of its beginning); ties keep
// path order so the answer is stable. An index of the previous version
// (no whole-document words, while its successor is built) ignores the last
// weight.
constexpr auto kSearch = hide(
    "SELECT path, name, extension, is_directory, size, date_modified, date_created, acl, "
    "access_key, content_keywords, parent_path FROM files WHERE files MATCH ?1 "
    "ORDER BY bm25(files, 1.0, 4.0, 2.0, 0, 0, 0, 0, 0, 0, 1.0, 0, 0, 0.5), path;");

// The `content` field: the keywords and the words of the whole document.
constexpr std::string_view kContentColumns = "{content_keywords content_text}";

std::optional<std::string> column_for_field(const std::string& field) {
  static constexpr std::array<std::string_view, 12> kColumns = {
      "path", "name", "extension", "is_directory", "size", "date_modified",
      "date_created", "acl", "access_key", "content_keywords", "parent_path", "locks"};
  std::string lowered = to_lower(field);
  if (lowered.empty()) return std::string();
  if (lowered == "ext" || lowered == "extension") return std::string("extension");
  if (lowered == "name" || lowered == "filename") return std::string("name");
  if (lowered == "content") return std::string(kContentColumns);
  for (std::string_view column : kColumns) {
    if (lowered == column) return lowered;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> match_expression(const std::string& filter, const std::string& filter_field,
                                            bool whole_text) {
  std::optional<std::string> column = column_for_field(filter_field);
  if (!column) return std::nullopt;
  if (!whole_text && *column == kContentColumns) column = "content_keywords";
  std::string expression;
  if (!column->empty()) expression = *column + ":";
  expression += '"';
  for (char c : filter) {
    if (c == '"') expression += '"';
    expression += c;
  }
  expression += "\"*";
  return expression;
}

Json search_files(const Config& config, const std::string& account, const std::string& filter,
                  const std::string& filter_field) {
  log_write("searchFiles for " + log_excerpt(account) + ": filter=" + log_excerpt(filter) +
                " field=" + log_excerpt(filter_field),
            LogLevel::Info);
  AccountIndex index = open_account_index(config, account);
  sqlite3* db = index.db.get();
  Json results = Json::array();
  if (db == nullptr || filter.empty()) return results;

  std::optional<std::string> expression = match_expression(filter, filter_field, has_document_text(db));
  if (expression) {
    Statement search = prepare_statement(db, reveal(kSearch));
    if (search) {
      bind_text(search.get(), 1, *expression);
      while (sqlite3_step(search.get()) == SQLITE_ROW) {
        results.push_back(entry_object_from_row(search.get(), false));
      }
    }
  }
  log_write("searchFiles: " + std::to_string(results.size()) + " results", LogLevel::Info);
  return results;
}

}  // namespace norrith
