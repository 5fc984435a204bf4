// Captures the helper's log inside a test process: the log is opened once per
// process into a temporary file, and each capture reads what came after it.
#pragma once

#include <string>

namespace norrith::testing {

class LogCapture {
 public:
  LogCapture();
  // The log text written since this capture was made.
  std::string text() const;
  bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }

 private:
  std::size_t start_;
};

}  // namespace norrith::testing
