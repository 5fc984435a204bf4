// Database statement texts are kept scrambled in the program image and turned
// back into plain text only at the moment of use. `hide` runs at compile
// time, so the plain text never reaches the executable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norrith {

inline constexpr std::size_t kRevealKeyLength = 32;

// The 32-byte reveal key, derived from a seed by a small mixing function so
// that it does not stand in the image as one readable run. This is an
// obfuscation constant, not a credential.
constexpr std::array<uint8_t, kRevealKeyLength> derive_reveal_key() {
  std::array<uint8_t, kRevealKeyLength> key{};
  uint64_t state = 0x6e6f727269746821ULL;  // seed
  for (std::size_t i = 0; i < kRevealKeyLength; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    key[i] = static_cast<uint8_t>((state >> 24) & 0xFF);
  }
  return key;
}

template <std::size_t N>
struct HiddenText {
  std::array<uint8_t, N> bytes{};
  constexpr std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), N};
  }
};

// Scrambles a string literal at compile time: byte i XOR key byte (i mod 32).
template <std::size_t N>
consteval HiddenText<N - 1> hide(const char (&plain)[N]) {
  constexpr auto key = derive_reveal_key();
  HiddenText<N - 1> hidden;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    hidden.bytes[i] = static_cast<uint8_t>(static_cast<uint8_t>(plain[i]) ^ key[i % kRevealKeyLength]);
  }
  return hidden;
}

// The plain text of stored bytes. Stops the program with "invalid decrypted
// UTF-8" when the result is not UTF-8 (a fault of the build).
std::string reveal(std::string_view stored);

// `reveal`, then the first "{}" replaced by `argument` as it stands.
std::string reveal_with(std::string_view stored, std::string_view argument);

template <std::size_t N>
std::string reveal(const HiddenText<N>& text) {
  return reveal(text.view());
}

template <std::size_t N>
std::string reveal_with(const HiddenText<N>& text, std::string_view argument) {
  return reveal_with(text.view(), argument);
}

}  // namespace norrith
