// Fuzzes the configuration parser and integer reading.
#include "config.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norrith::Config config = norrith::default_config();
  norrith::parse_config_text(config, std::string_view(reinterpret_cast<const char*>(data), size));
  // Every stored value is read as an integer, numeric or not, and the result dropped: only a crash
  // or sanitizer report fails an input.
  for (const auto& [key, value] : config.values) {
    (void)value;
    config.get_int(key, 3);
  }
  return 0;
}
