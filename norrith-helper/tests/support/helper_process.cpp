// Runs the helper executable over pipes.
#include "support/helper_process.h"

#include "support/temp_tree.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace norrith::testing {

// Starts the helper as a child process joined to two pipes and turns the raw bytes into lines a
// test can send and read. Both constructors end in start(), which prepares the folder, the
// environment and the pipes before it forks. Bytes that arrive beyond the current line wait in
// buffered_ for the next read_line(). wait_exit() reaps the child and keeps the result in
// exit_code_, which running() and the destructor rely on too.
std::string helper_binary() { return NORRITH_HELPER_BIN; }

std::string response_json_text(const std::string& line) {
  const std::string opening = " RESP {data=\"";
  const std::string closing = "\";}";
  std::size_t start = line.find(opening);
  // The length test keeps the two markers from sharing a quote: `1 RESP {data=";}` has 16
  // characters, fewer than 1 + 13 + 3, and is refused, so the length computed for substr() cannot
  // wrap below zero.
  if (start == std::string::npos || line.size() < start + opening.size() + closing.size() ||
      line.compare(line.size() - closing.size(), closing.size(), closing) != 0) {
    return "";
  }
  std::string escaped = line.substr(start + opening.size(), line.size() - start - opening.size() - closing.size());
  std::string text;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // Drops the backslash and keeps the character after it, so `[\"a\"]` becomes `["a"]` and a
    // doubled backslash becomes one.
    if (escaped[i] == '\\' && i + 1 < escaped.size()) ++i;
    text += escaped[i];
  }
  return text;
}

HelperProcess::HelperProcess(const std::string& base, const std::string& config_text, unsigned run_as) {
  start(base, config_text, run_as, LaunchOptions{});
}

HelperProcess::HelperProcess(const std::string& base, const std::string& config_text, const LaunchOptions& options) {
  start(base, config_text, options.run_as, options);
}

void HelperProcess::start(const std::string& base, const std::string& config_text, unsigned run_as,
                          const LaunchOptions& options) {
  program_dir_ = base + "/Helpers/norrith-helper";
  fs::create_directories(program_dir_);
  std::string executable = program_dir_ + "/norrith-helper";
  std::error_code error;
  if (!fs::exists(executable)) {
    // A hard link cannot cross file systems, so a temporary directory on another one ends in the
    // copy below.
    fs::create_hard_link(helper_binary(), executable, error);
    // Two helpers started side by side may both find it missing: the second
    // link then fails because the first is there, and that one will do.
    if (error && error != std::errc::file_exists) {
      fs::copy_file(helper_binary(), executable, fs::copy_options::overwrite_existing);
    }
  }
  // With an empty text, a configuration file left by an earlier start under the same base stays in
  // place.
  if (!config_text.empty()) {
    TempTree::write_absolute(program_dir_ + "/norrith-helper.cfg", config_text);
  }

  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps other children from inheriting these ends; a second helper holding the
  // first one's input open would keep close_input() from being seen as end of input. The copies
  // made by dup2() do not carry the flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Built before the fork: the child of a threaded test may not allocate.
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string entry = *variable;
    bool replaced = false;
    // The "=" belongs to the match: setting TZ drops "TZ=..." but leaves "TZDIR=..." alone.
    for (const auto& [name, value] : options.environment) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) environment.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings of `environment`, which must not change from here until
  // execve().
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) ::_exit(125);
    if (options.close_standard_error) ::close(STDERR_FILENO);
    // The group goes first, because after setuid() the child may no longer change it. The codes
    // 125, 126 and 127 tell a failed chdir, a failed change of user and a failed execve apart.
    if (run_as != 0 && (::setgid(run_as) != 0 || ::setuid(run_as) != 0)) ::_exit(126);
    char* argv[] = {executable.data(), nullptr};
    ::execve(executable.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  input_fd_ = to_child[1];
  output_fd_ = from_child[0];
}

HelperProcess::~HelperProcess() {
  if (input_fd_ >= 0) ::close(input_fd_);
  if (output_fd_ >= 0) ::close(output_fd_);
  // Once the child has been reaped its number may belong to another process, so it is signalled
  // only while no exit code is stored.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void HelperProcess::send(const std::string& line) { send_raw(line + "\n"); }

void HelperProcess::send_raw(const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A pipe may take only part of the bytes, so the rest is offered again. An error ends the loop
    // without a report.
    ssize_t n = ::write(input_fd_, bytes.data() + written, bytes.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

void HelperProcess::close_input() {
  if (input_fd_ >= 0) ::close(input_fd_);
  // Keeps the destructor from closing a number that may since have been given to another file.
  input_fd_ = -1;
}

void HelperProcess::close_output() {
  if (output_fd_ >= 0) ::close(output_fd_);
  output_fd_ = -1;
}

std::optional<std::string> HelperProcess::read_line(std::chrono::milliseconds timeout) {
  if (output_fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only the new bytes (and the one before them) are searched: a response of
  // tens of megabytes arrives in pipe-sized reads.
  std::size_t scanned = 0;
  for (;;) {
    // The buffer is searched before the clock is read, so a line that has already arrived is
    // returned even with a zero timeout.
    std::size_t end = buffered_.find("\r\n", scanned);
    // With "ab\r" buffered the next search starts at 2, so a "\n" that comes with the following
    // read still completes the pair.
    scanned = buffered_.empty() ? 0 : buffered_.size() - 1;
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 2);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd wait{output_fd_, POLLIN, 0};
    // A timeout or an interrupted poll returns to the top, where the deadline decides.
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(output_fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string HelperProcess::request(const std::string& line) {
  send(line);
  for (;;) {
    // Each keep-alive starts a fresh 30 seconds, so the whole wait can be longer than one timeout.
    std::optional<std::string> response = read_line();
    if (!response) return "<no response>";
    if (*response != "* keepalive") return *response;
  }
}

std::optional<int> HelperProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored value.
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with 3 is stored as 3, an end by SIGKILL as -9.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool HelperProcess::running() { return !wait_exit(std::chrono::milliseconds(0)); }

std::string HelperProcess::log() const { return read_file(program_dir_ + "/norrith.log"); }

}  // namespace norrith::testing

namespace norrith::testing {

long HelperProcess::status_kb(const std::string& field) const {
  std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
  // The leading newline ties the name to the start of a line. For "VmHWM" the match is 7
  // characters long, field.size() + 2, and atol() skips the blanks after it and stops before "kB".
  std::size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + field.size() + 2);
}

}  // namespace norrith::testing
