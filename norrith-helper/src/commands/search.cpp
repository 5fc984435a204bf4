// File search: the filter becomes one escaped prefix phrase, bound as the
// statement's only parameter.
#include "commands/search.h"

#include "index/entry.h"
#include "index/store.h"
#include "log.h"
#include "log_excerpt.h"
#include "text.h"

#include <array>
#include <utility>

namespace norrith {

namespace {

// The `content` field: the keywords and the words of the whole document.
constexpr std::string_view kContentColumns = "{content_keywords content_text}";

// Three outcomes: an empty string for an empty field, which searches every column; a column name
// or column set; or nothing for an unknown field. "FileName" gives "name", "EXT" gives "extension"
// and "title" gives nothing.
std::optional<std::string> column_for_field(const std::string& field) {
  static constexpr std::array<std::string_view, 12> kColumns = {
      "path", "name", "extension", "is_directory", "size", "date_modified",
      "date_created", "acl", "access_key", "content_keywords", "parent_path", "locks"};
  std::string lowered = to_lower(field);
  if (lowered.empty()) return std::string();
  if (lowered == "ext" || lowered == "extension") return std::string("extension");
  if (lowered == "name" || lowered == "filename") return std::string("name");
  if (lowered == "content") return std::string(kContentColumns);
  // The result enters the query text unquoted, so only names from this list or the fixed strings
  // above may leave this function.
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
  // An index without the content_text column would reject a query that names it, so the search
  // narrows to the keywords.
  if (!whole_text && *column == kContentColumns) column = "content_keywords";
  std::string expression;
  if (!column->empty()) expression = *column + ":";
  expression += '"';
  for (char c : filter) {
    // A doubled quote stands for a literal one in an FTS5 string; a single one would end the
    // phrase and expose the rest to the query parser. With field "name", the filter say "hi"
    // becomes name:"say ""hi"""*.
    if (c == '"') expression += '"';
    expression += c;
  }
  expression += "\"*";
  return expression;
}

Json search_files(IndexStore& store, const Config& config, const std::string& account, const std::string& filter,
                  const std::string& filter_field) {
  log_write("searchFiles for " + log_excerpt(account) + ": filter=" + log_excerpt(filter) +
                " field=" + log_excerpt(filter_field),
            LogLevel::Info);
  AccountIndex index = store.open_account_index(config, account);
  Json results = Json::array();
  if (!index.db || filter.empty()) return results;

  std::optional<std::string> expression = match_expression(filter, filter_field, store.has_document_text(index));
  // An unknown field yields an empty array, just as an empty filter does, and not an error.
  if (expression) {
    store.search(index, *expression, [&](const EntryRow& row) { results.push_back(entry_object_from_row(row, false)); });
  }
  log_write("searchFiles: " + std::to_string(results.size()) + " results", LogLevel::Info);
  store.done_reading(std::move(index));
  return results;
}

}  // namespace norrith
