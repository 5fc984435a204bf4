// Configuration: defaults, the key=value file and typed reads.
#include "config.h"

#include "fs_util.h"
#include "text.h"

#include <limits>

namespace norrith {

// Settings are layered: `default_config` seeds the map, then `load_config_file` passes one file's
// text to `parse_config_text`, whose `set` calls overwrite what was there. Reads go through `get`,
// which returns a reference either into the map or to one shared empty string, so `get_or` and
// `get_int` treat an absent key and an empty value alike. Lookup is by exact key and only the file
// parser lower-cases, so callers must pass lower-case names.
const std::string& Config::get(const std::string& key) const {
  static const std::string empty;
  auto it = values.find(key);
  return it == values.end() ? empty : it->second;
}

std::string Config::get_or(const std::string& key, std::string_view fallback) const {
  const std::string& value = get(key);
  return value.empty() ? std::string(fallback) : value;
}

// Writes `out` only on success, so a failed parse leaves the caller's variable as it was. A lone
// sign, white space or trailing text is a failure.
bool parse_int64(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With `value` at
    // -922337203685477580, digit 8 gives the bound -922337203685477580 and passes, landing exactly
    // on the minimum; digit 9 gives -922337203685477579 and is refused.
    if (value < (min + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" without a minus must fail
    // here rather than overflow in the negation.
    if (value == min) return false;
    value = -value;
  }
  out = value;
  return true;
}

// A number out of range gives the fallback too; it is not clamped.
int64_t Config::get_int(const std::string& key, int64_t fallback) const {
  int64_t value;
  return parse_int64(get(key), value) ? value : fallback;
}

void Config::set(std::string key, std::string value) { values[std::move(key)] = std::move(value); }

Config default_config() {
  Config config;
  static const std::pair<const char*, const char*> defaults[] = {
      {"server", "127.0.0.1"},
      {"port", "11024"},
      {"username", ""},
      {"password", ""},
      {"basedir", ""},
      {"indexdir", "account.web/private/index"},
      {"shared_domains_path", ""},
      {"shared_domains", ""},
      {"loglevel", "3"},
      {"mode", "auto"},
      {"domains", ""},
      {"intf_level", "1"},
      {"threadnum", "4"},
      {"indexperiod", "0"},
      {"batchsize", "100"},
      {"liveindex", "off"},
      {"keywords", "on"},
      {"keywords_languages", "all"},
      {"ignoremailboxlist", ""},
  };
  for (const auto& [key, value] : defaults) config.set(key, value);
  return config;
}

void parse_config_text(Config& config, std::string_view text) {
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

    line = trim_white_space(line);
    if (line.empty() || line[0] == '#') continue;
    std::size_t equals = line.find('=');
    // The split is at the first "=", so "a = b=c" stores "b=c" under "a". A key given twice keeps
    // its last value.
    if (equals == std::string_view::npos) continue;
    std::string key = to_lower(trim_white_space(line.substr(0, equals)));
    std::string value(trim_white_space(line.substr(equals + 1)));
    config.set(std::move(key), std::move(value));
  }
}

void load_config_file(Config& config, const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    std::string text;
    // A candidate that fails either test only moves the search on. An empty file passes both, so
    // it ends the search with the configuration unchanged.
    if (!read_regular_file(path, text) || !is_valid_utf8(text)) continue;
    parse_config_text(config, text);
    return;
  }
}

}  // namespace norrith
