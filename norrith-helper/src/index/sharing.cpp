// Sidecar reading with ICU regular expressions over the UTF-8 text (UText),
// patterns compiled once and shared, one matcher per pattern and call.
#include "index/sharing.h"

#include "beneath.h"
#include "index/keywords.h"
#include "log.h"
#include "text.h"

#include <nlohmann/json.hpp>
#include <unicode/regex.h>
#include <unicode/utext.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace norrith {

namespace {

using Json = nlohmann::json;

// Sidecars are small XML files; a larger one is treated like an unreadable one.
constexpr std::size_t kMaxSidecarBytes = std::size_t{4} << 20;

// Time limit of one match, in ICU's units of match-engine steps: about 0.3 s
// of matching here. ICU counts it from the matcher's last reset, so each
// match restarts the matcher at its end: every match of a long list has the
// whole limit, and only a pathological match is cut.
constexpr int32_t kMatchTimeLimit = 200;

// Wall time all matches over one sidecar may take together: a hostile file
// of many slow matches must not hold the walk for minutes.
constexpr std::chrono::seconds kSidecarTimeLimit{10};

// What the matches over one sidecar have spent, and whether any was cut.
struct MatchBudget {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kSidecarTimeLimit;
  bool ran_out = false;
};

// The patterns as the sidecar format is described, with `\w`, `\s` and `\S`
// written out as Unicode's classes before compiling, so that what they match
// does not rest on one engine's reading of the shorthands (engines disagree,
// for example, on U+000B and U+0085, which are White_Space).
std::string spell_out_classes(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\\' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    char escaped = pattern[++i];
    switch (escaped) {
      case 'w': out += kWordCharClass; break;
      case 's': out += R"([\p{White_Space}])"; break;
      case 'S': out += R"([\P{White_Space}])"; break;
      default: out += '\\'; out += escaped;
    }
  }
  return out;
}

std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::string spelled = spell_out_classes(pattern);
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(spelled), 0, parse_error, status));
  if (U_FAILURE(status)) return nullptr;
  return compiled;
}

struct Patterns {
  std::unique_ptr<icu::RegexPattern> acl_block = compile(R"re(<(?:\w+:)?ACL>([\s\S]*?)</(?:\w+:)?ACL>)re");
  std::unique_ptr<icu::RegexPattern> acl_entry =
      compile(R"re(<(?:\w+:)?subKey\s+key="([^"]+)"[^>]*>([^<]*)</(?:\w+:)?subKey>)re");
  std::unique_ptr<icu::RegexPattern> access_key = compile(R"re(<(?:\w+:)?key[^>]*>([^<]+)</(?:\w+:)?key>)re");
  std::unique_ptr<icu::RegexPattern> lock_block =
      compile(R"re(<(?:\w+:)?locks>([\s\S]*?)</(?:\w+:)?locks>)re");
  std::unique_ptr<icu::RegexPattern> lock_element =
      compile(R"re(<(?:\w+:)?elem\s+([^>]*)>([\s\S]*?)</(?:\w+:)?elem>)re");
  std::unique_ptr<icu::RegexPattern> lock_attribute = compile(R"re((\w+)="([^"]*)")re");
  std::unique_ptr<icu::RegexPattern> lock_owner = compile(R"re(<(?:\w+:)?owner>([^<]*)</(?:\w+:)?owner>)re");
};

// Compiled once; patterns are immutable and make matchers on any thread.
// Never destroyed, since threads still running at exit may use them.
const Patterns& patterns() {
  static const Patterns* compiled = new Patterns();
  return *compiled;
}

// Successive matches of one pattern in one UTF-8 text, each with its own
// time limit.
class Search {
 public:
  Search(const std::unique_ptr<icu::RegexPattern>& pattern, MatchBudget& budget) : budget_(budget) {
    if (!pattern) return;
    UErrorCode status = U_ZERO_ERROR;
    matcher_.reset(pattern->matcher(status));
    if (U_FAILURE(status)) {
      matcher_.reset();
      return;
    }
    matcher_->setTimeLimit(kMatchTimeLimit, status);
  }

  // Starts over on `text`, which must outlive the search.
  void reset(std::string_view text) {
    text_ = text;
    restart_at_ = 0;
    if (!matcher_) return;
    UErrorCode status = U_ZERO_ERROR;
    UText input = UTEXT_INITIALIZER;
    utext_openUTF8(&input, text.data(), static_cast<int64_t>(text.size()), &status);
    matcher_->reset(&input);  // keeps a shallow clone referring to `text`
    utext_close(&input);
  }

  // The next match; false when there is none, or on a time-out (noted in the
  // budget) or error.
  bool find() {
    if (!matcher_) return false;
    if (std::chrono::steady_clock::now() >= budget_.deadline) {
      budget_.ran_out = true;
      return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Restarting at the last match's end gives this match a fresh time limit
    // and finds what find() would find next.
    if (restart_at_ > 0) matcher_->reset(restart_at_, status);
    bool found = U_SUCCESS(status) && matcher_->find(status);
    if (status == U_REGEX_TIME_OUT) budget_.ran_out = true;
    if (!found || U_FAILURE(status)) return false;
    int64_t start = matcher_->start64(status);
    int64_t end = matcher_->end64(status);
    // An empty match is left to find(), which steps past it by itself.
    restart_at_ = U_SUCCESS(status) && end > start ? end : 0;
    return true;
  }

  // A capture group of the current match (native indexes are UTF-8 offsets).
  std::string_view group(int32_t number) const {
    UErrorCode status = U_ZERO_ERROR;
    int64_t start = matcher_->start64(number, status);
    int64_t end = matcher_->end64(number, status);
    if (U_FAILURE(status) || start < 0 || end < start) return {};
    return text_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  }

 private:
  std::unique_ptr<icu::RegexMatcher> matcher_;
  std::string_view text_;
  MatchBudget& budget_;
  int64_t restart_at_ = 0;  // where the next match starts afresh; 0: just go on
};

// Group 1 of the first match in `text` (a view into `text`).
std::optional<std::string_view> first_group(const std::unique_ptr<icu::RegexPattern>& pattern,
                                            std::string_view text, MatchBudget& budget) {
  Search search(pattern, budget);
  search.reset(text);
  if (!search.find()) return std::nullopt;
  return search.group(1);
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json read_acl(std::string_view text, const Patterns& p, MatchBudget& budget) {
  Json acl = Json::array();
  std::optional<std::string_view> body = first_group(p.acl_block, text, budget);
  if (!body) return acl;
  Search entry(p.acl_entry, budget);
  entry.reset(*body);
  while (entry.find()) {
    std::string_view identity = entry.group(1);
    std::string_view rights = trim_white_space(entry.group(2));
    if (identity.empty() || rights.empty()) continue;
    acl.push_back(Json{{"identity", identity}, {"rights", rights}});
  }
  return acl;
}

std::string read_access_key(std::string_view text, const Patterns& p, MatchBudget& budget) {
  if (text.find("accessPwd") == std::string_view::npos) return "";
  std::optional<std::string_view> key = first_group(p.access_key, text, budget);
  return key ? std::string(trim_white_space(*key)) : std::string();
}

// One number field of a compact time: decimal digits after at most one "+".
std::optional<unsigned> number_field(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_compact_time(std::string_view value) {
  if (value.size() < 15 || value[8] != 'T') return std::nullopt;
  auto year = number_field(value.substr(0, 4));
  auto month = number_field(value.substr(4, 2));
  auto day = number_field(value.substr(6, 2));
  auto hour = number_field(value.substr(9, 2));
  auto minute = number_field(value.substr(11, 2));
  auto second = number_field(value.substr(13, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*hour >= 24 || *minute >= 60 || *second >= 60) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                   std::chrono::month(*month), std::chrono::day(*day)};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

namespace {

bool has_expired(const Json& lock) {
  auto expires = lock.find("expires");
  if (expires == lock.end()) return false;
  const std::string& value = expires->get_ref<const std::string&>();
  if (value.size() <= 14) return false;
  std::optional<std::chrono::sys_seconds> time = parse_compact_time(value);
  // Microseconds: nanoseconds since 1970 overflow before the year 2262.
  return time && *time < std::chrono::time_point_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now());
}

Json read_locks(std::string_view text, const Patterns& p, MatchBudget& budget) {
  Json locks = Json::array();
  std::optional<std::string_view> body = first_group(p.lock_block, text, budget);
  if (!body) return locks;
  Search element(p.lock_element, budget);
  Search attribute(p.lock_attribute, budget);
  element.reset(*body);
  while (element.find()) {
    Json lock = Json::object();
    attribute.reset(element.group(1));
    while (attribute.find()) lock[std::string(attribute.group(1))] = attribute.group(2);
    std::optional<std::string_view> owner = first_group(p.lock_owner, element.group(2), budget);
    if (owner) lock["owner"] = trim_white_space(*owner);
    if (lock.empty() || has_expired(lock)) continue;
    locks.push_back(std::move(lock));
  }
  return locks;
}

}  // namespace

SharingMetadata read_sharing_metadata(const StorageRoot& storage, int folder_fd, std::string_view folder_path,
                                      const char* sidecar_name) {
  std::string text;
  if (!storage.read_file(folder_fd, folder_path, sidecar_name, kMaxSidecarBytes, text)) return {"", "", "[]"};
  std::string name(folder_path);
  if (!name.empty()) name += '/';
  name += sidecar_name;
  return sharing_metadata_of_text(text, name);
}

SharingMetadata sharing_metadata_of_text(std::string_view text, std::string_view name) {
  if (text.size() > kMaxSidecarBytes || !is_valid_utf8(text)) return {"", "", "[]"};
  const Patterns& p = patterns();
  MatchBudget budget;
  SharingMetadata sharing{dump(read_acl(text, p, budget)), read_access_key(text, p, budget),
                          dump(read_locks(text, p, budget))};
  if (budget.ran_out) {
    log_write("Sidecar " + std::string(name) + ": a pattern match ran out of time, sharing fields may be incomplete",
              LogLevel::Warn);
  }
  return sharing;
}

}  // namespace norrith
