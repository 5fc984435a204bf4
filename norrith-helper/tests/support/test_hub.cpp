// Test hub on plain sockets, one connection at a time.
#include "support/test_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace norrith::testing {

namespace {

// Serves HTTP from one background thread, which handles a connection to its end before it accepts
// the next. handle() parses a request, stores it, wakes waiting tests and then answers or holds
// the connection. The requests and the chosen answer are shared with the test's thread under
// mutex_, while held_ belongs to the server thread alone. The destructor stops the thread through
// the eventfd wake_.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Reads until `done` holds, the peer closes, or nothing arrives for a second.
bool read_until(int connection, std::string& data, const std::function<bool()>& done) {
  char chunk[65536];
  // The condition is tested before the first read, so data that came along with an earlier read
  // does not cost a wait. The second counts anew for each read.
  while (!done()) {
    pollfd wait{connection, POLLIN, 0};
    if (::poll(&wait, 1, 1000) <= 0) return false;
    ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

bool parse_request(int connection, HubRequest& request) {
  std::string data;
  if (!read_until(connection, data, [&] { return data.find("\r\n\r\n") != std::string::npos; })) return false;
  std::size_t head_end = data.find("\r\n\r\n");
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::size_t space = request_line.find(' ');
  request.method = request_line.substr(0, space);
  // For "POST /publish HTTP/1.1" the spaces are at 4 and 13, so the target is the 8 characters
  // from 5.
  request.target = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
  // `position` stands on the line break before a header, hence the + 2. The last header has no
  // break after it, and npos ends the loop.
  std::size_t position = line_end;
  while (position != std::string::npos && position < head.size()) {
    std::size_t next = head.find("\r\n", position + 2);
    std::string line = head.substr(position + 2, next == std::string::npos ? std::string::npos : next - position - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      // The lower-cased name lets the look-up below find Content-Length however the client spelled
      // it. A repeated header keeps its last value.
      request.headers[lower(line.substr(0, colon))] = value == std::string::npos ? "" : line.substr(value);
    }
    position = next;
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
  // The read that completed the head may already hold the start of the body.
  std::string body = data.substr(head_end + 4);
  read_until(connection, body, [&] { return body.size() >= length; });
  request.body = body.substr(0, length);
  return true;
}

void send_all(int connection, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // Without MSG_NOSIGNAL a client that has hung up would end the whole test process with
    // SIGPIPE.
    ssize_t n = ::send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

TestHub::TestHub() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one, which getsockname() reads back.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("test hub cannot listen");
  }
  port_ = ntohs(address.sin_port);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since serve() uses both descriptors from its first step.
  server_ = std::thread([this] { serve(); });
}

TestHub::~TestHub() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
  // The thread must be gone before its descriptors are closed.
  server_.join();
  ::close(listener_);
  ::close(wake_);
}

std::string TestHub::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/publish"; }

void TestHub::answer_with(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
  body_ = std::move(body);
  silent_ = false;
}

void TestHub::never_answer() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The status and body stay stored; answer_with() sets new ones and ends the silence.
  silent_ = true;
}

std::vector<HubRequest> TestHub::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<HubRequest> TestHub::wait_until(const std::function<bool(const std::vector<HubRequest>&)>& done,
                                            std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // `done` runs with mutex_ held, so it must look only at its argument: calling requests() from it
  // would lock the same mutex twice.
  arrived_.wait_for(lock, timeout, [&] { return done(requests_); });
  return requests_;
}

std::vector<HubRequest> TestHub::wait_for_count(std::size_t count, std::chrono::milliseconds timeout) {
  return wait_until([count](const std::vector<HubRequest>& so_far) { return so_far.size() >= count; }, timeout);
}

void TestHub::serve() {
  for (;;) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins over connections still waiting.
    if (waits[1].revents != 0) break;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) handle(connection);
  }
  for (int connection : held_) ::close(connection);
}

void TestHub::handle(int connection) {
  HubRequest request;
  bool complete = parse_request(connection, request);
  int status;
  std::string body;
  bool silent;
  {
    // The request is stored before the answer is sent, so a client that has its answer can count
    // on finding the request in requests(). The body is copied so that sending needs no lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (complete) requests_.push_back(std::move(request));
    status = status_;
    body = body_;
    silent = silent_;
  }
  arrived_.notify_all();
  // A request cut off in its head is not recorded, and is answered and closed even in silent mode.
  if (silent && complete) {
    held_.push_back(connection);
    return;
  }
  send_all(connection, "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ::close(connection);
}

}  // namespace norrith::testing
