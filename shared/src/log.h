// The helper's own log file: whole lines, one write each, from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norrith {

enum class LogLevel : int { Error = 1, Warn = 2, Info = 3 };

// Sets the threshold (low 8 bits) and opens the file for appending, creating
// its directory. A second call keeps the first file. Reports nothing.
void log_open(const std::string& path, int64_t threshold);

// Appends "time LEVEL message\n" when the level passes the threshold.
void log_write(std::string_view message, LogLevel level);

// The line of `log_write(head + message, level)` without joining the two
// first: a message of any size (a whole request) is not copied unless it
// holds characters that need escapes.
void log_write(std::string_view head, std::string_view message, LogLevel level);

}  // namespace norrith
