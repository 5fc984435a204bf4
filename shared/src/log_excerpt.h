// Values from outside (requests, filters) as they go into log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norrith {

// A value for a log line: whole up to a kilobyte; a longer one keeps its
// first kilobyte (whole characters) and gives its length, as in
// "abc… (1048576 bytes)", so that no request can make the log as large.
constexpr std::size_t kLogExcerptBytes = 1024;
std::string log_excerpt(std::string_view value);
// The same for a value of `size` bytes of which only `start` was kept; the
// length is then always given.
std::string log_excerpt(std::string_view start, std::uint64_t size);

}  // namespace norrith
