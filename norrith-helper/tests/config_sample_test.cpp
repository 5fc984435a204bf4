// The shipped norrith-helper.cfg.sample against the settings the helper
// reads: every key with its default, each explained, and all commented out,
// so that installing the sample as it is changes nothing.
#include "config.h"
#include "index/readers/reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace norrith {
namespace {

const std::string kSample = std::string(NORRITH_SOURCE_DIR) + "/packaging/norrith-helper.cfg.sample";

// Keys without a default in the configuration, with the fallback their
// readers apply.
const std::map<std::string, std::string> kReadWithFallback = {
    {"main_domain", ""},
    {"cluster_node_total", "1"},
    {"cluster_node_index", "0"},
    {"hub_url", "http://127.0.0.1:9085/publish"},
    {"follow_links", "storage"},
    {"watch_backend", "auto"},
    {"request_refresh", "auto"},
    {"max_request_line", "134217728"},
    {"ocr", "off"},
    {"ocr_languages", "eng"},
    {"ocr_max_pages", "50"},
    {"ocr_page_seconds", "60"},
    {"ocr_page_megapixels", "40"},
    {"ocr_priority", "idle"},
};

std::vector<std::string> sample_lines() {
  std::ifstream in(kSample);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A commented-out setting: "#key = value" ("# " starts a line of meaning).
bool is_setting(const std::string& line) {
  return line.size() > 1 && line[0] == '#' && line[1] >= 'a' && line[1] <= 'z' &&
         line.find(" =") != std::string::npos;
}

// The sample with the "#" of every setting removed.
std::string uncommented_sample() {
  std::string text;
  for (const std::string& line : sample_lines()) text += (is_setting(line) ? line.substr(1) : line) + "\n";
  return text;
}

// Without the setting every extension that has a reader is indexed.
std::string every_reader_extension() {
  std::string list;
  for (const DocumentReader& reader : document_readers()) {
    list += (list.empty() ? "" : ", ") + std::string(reader.extension);
  }
  return list;
}

TEST(ConfigSample, ListsEveryKeyWithItsDefault) {
  ASSERT_FALSE(sample_lines().empty()) << kSample;
  Config uncommented;
  parse_config_text(uncommented, uncommented_sample());

  Config expected = default_config();
  for (const auto& [key, fallback] : kReadWithFallback) expected.set(key, fallback);
  expected.set("indexed_extensions", every_reader_extension());
  EXPECT_EQ(uncommented.values, expected.values);
}

TEST(ConfigSample, AsShippedChangesNothing) {
  Config config = default_config();
  load_config_file(config, {kSample});
  EXPECT_EQ(config.values, default_config().values);
}

TEST(ConfigSample, EachSettingIsExplained) {
  std::vector<std::string> lines = sample_lines();
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_setting(lines[i])) continue;
    std::string key = lines[i].substr(1, lines[i].find(" =") - 1);
    ++seen[key];
    // A line of meaning right above it, or above the group it belongs to.
    std::size_t above = i;
    while (above > 0 && is_setting(lines[above - 1])) --above;
    EXPECT_TRUE(above > 0 && lines[above - 1].rfind("# ", 0) == 0 && lines[above - 1].size() > 10)
        << key << " has no line of meaning";
  }
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
}

}  // namespace
}  // namespace norrith
