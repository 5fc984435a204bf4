// Revealing hidden statement texts.
#include "obfuscate.h"

#include "log.h"
#include "text.h"

#include <cstdlib>
#include <mutex>

namespace norrith {

namespace {

// Stored statement texts become plain by XOR with a repeating key. The key is derived on first
// use, exactly once even when several threads arrive together, and is then shared read-only.
const std::array<uint8_t, kRevealKeyLength>& reveal_key() {
  static std::once_flag once;
  static std::array<uint8_t, kRevealKeyLength> key;
  std::call_once(once, [] { key = derive_reveal_key(); });
  return key;
}

}  // namespace

std::string reveal(std::string_view stored) {
  const auto& key = reveal_key();
  std::string plain(stored.size(), '\0');
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The same key indexing as in `hide`, so the second XOR cancels the first; byte 32 starts
    // again at key byte 0.
    plain[i] = static_cast<char>(static_cast<uint8_t>(stored[i]) ^ key[i % kRevealKeyLength]);
  }
  if (!is_valid_utf8(plain)) {
    log_write("invalid decrypted UTF-8", LogLevel::Error);
    std::abort();
  }
  return plain;
}

std::string reveal_with(std::string_view stored, std::string_view argument) {
  std::string plain = reveal(stored);
  std::size_t placeholder = plain.find("{}");
  // Without a placeholder the argument is dropped.
  if (placeholder != std::string::npos) plain.replace(placeholder, 2, argument);
  return plain;
}

}  // namespace norrith
