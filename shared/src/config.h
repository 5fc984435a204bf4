// The helper's settings: a map from lower-case key to text value, filled from
// the defaults and then from the first readable key=value file. Values stay
// text; each reader converts what it needs with its own fallback.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norrith {

struct Config {
  std::unordered_map<std::string, std::string> values;

  // The stored value, or the empty text when the key is absent.
  const std::string& get(const std::string& key) const;
  // The stored value when it is non-empty, otherwise the fallback.
  std::string get_or(const std::string& key, std::string_view fallback) const;
  // The value as a signed decimal integer ("+7", "-3"), otherwise the fallback.
  int64_t get_int(const std::string& key, int64_t fallback) const;
  void set(std::string key, std::string value);
};

// A configuration holding the shipped defaults.
Config default_config();

// Parses key=value text into the configuration (comments with "#", keys lower-cased).
void parse_config_text(Config& config, std::string_view text);

// Reads the first candidate that can be read as UTF-8 text and parses it; later
// candidates are not looked at. Reports nothing.
void load_config_file(Config& config, const std::vector<std::string>& candidates);

// Parses an optional sign and ASCII digits into a signed 64-bit integer.
bool parse_int64(std::string_view text, int64_t& out);

}  // namespace norrith
