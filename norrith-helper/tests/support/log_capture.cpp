// Process-wide log file for tests.
#include "support/log_capture.h"

#include "log.h"
#include "support/temp_tree.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace norrith::testing {

namespace {

// Never destroyed, so the exit handler that removes the file can still read it.
const std::string& log_path() {
  static const std::string* path = [] {
    auto* file = new std::string(
        (std::filesystem::temp_directory_path() / ("norrith-test-log-" + std::to_string(::getpid()))).string());
    log_open(*file, 3);
    std::atexit([] { std::filesystem::remove(log_path()); });
    return file;
  }();
  return *path;
}

}  // namespace

LogCapture::LogCapture() : start_(read_file(log_path()).size()) {}

std::string LogCapture::text() const {
  std::string all = read_file(log_path());
  return all.size() > start_ ? all.substr(start_) : std::string();
}

}  // namespace norrith::testing
