// Runs the real helper executable for end-to-end tests: it is placed in
// <base>/Helpers/norrith-helper/ beside a server tree, as in production, and
// driven over its standard input and output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norrith::testing {

// How the process is started, beyond the defaults of the test process.
struct LaunchOptions {
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child
  std::string working_directory;                                 // "" keeps the test's
  bool close_standard_error = false;                             // start with descriptor 2 closed
  unsigned run_as = 0;  // the user to run as when not 0 (only a test running as root can ask)
};

class HelperProcess {
 public:
  // Installs the executable under `base` with the configuration text (none
  // when empty) and starts it, as the user `run_as` when it is not 0 (only
  // a test running as root can ask for that).
  HelperProcess(const std::string& base, const std::string& config_text, unsigned run_as = 0);
  HelperProcess(const std::string& base, const std::string& config_text, const LaunchOptions& options);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  void send(const std::string& line);         // writes the line and "\n"
  void send_raw(const std::string& bytes);    // writes bytes as they are
  void close_input();
  void close_output();  // stops reading the helper's output

  // The next output line without its "\r\n"; nothing on timeout or end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends a request line and returns the next line that is not a keep-alive.
  std::string request(const std::string& line);

  // Waits for the process to end; its exit code, or nothing on timeout/signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();

  std::string log() const;  // the helper's log file
  // A line of /proc/<pid>/status, such as "VmHWM", in kB; 0 when unknown.
  long status_kb(const std::string& field) const;
  const std::string& program_dir() const { return program_dir_; }
  int pid() const { return pid_; }

 private:
  void start(const std::string& base, const std::string& config_text, unsigned run_as, const LaunchOptions& options);

  std::string program_dir_;
  int pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  std::string buffered_;
  std::optional<int> exit_code_;
};

// The path of the helper executable built with the tests.
std::string helper_binary();

// The JSON text inside a response line "<token> RESP {data="...";}", with
// the payload's escapes undone; "" when the line is not such a response.
std::string response_json_text(const std::string& line);

}  // namespace norrith::testing
