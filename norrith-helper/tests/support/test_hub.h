// A small HTTP server on 127.0.0.1 (ephemeral port) standing in for the hub:
// it records every request and answers with a chosen status and body, or
// accepts requests and never answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norrith::testing {

struct HubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class TestHub {
 public:
  TestHub();
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  int port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:<port>/publish

  // How later requests are answered (200 "ok" until told otherwise).
  void answer_with(int status, std::string body);
  // Later requests are read but never answered; their connections stay open.
  void never_answer();

  std::vector<HubRequest> requests() const;
  // Waits until `done` holds for the requests so far, or the timeout passes;
  // the requests either way.
  std::vector<HubRequest> wait_until(const std::function<bool(const std::vector<HubRequest>&)>& done,
                                     std::chrono::milliseconds timeout);
  std::vector<HubRequest> wait_for_count(std::size_t count, std::chrono::milliseconds timeout);

 private:
  void serve();
  void handle(int connection);

  int listener_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::thread server_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<HubRequest> requests_;
  int status_ = 200;
  std::string body_ = "ok";
  bool silent_ = false;
  std::vector<int> held_;  // unanswered connections (server thread only)
};

}  // namespace norrith::testing
