// One HTTP POST of a JSON body to the hub, on libcurl: a fresh client per
// request, connect timeout 500 ms, read timeout 2 s without any byte.
#pragma once

#include <string>

namespace norrith {

struct HubResponse {
  bool answered = false;  // a status line came back
  long status = 0;
  std::string body;   // valid UTF-8; "" when unreadable or larger than 10 MiB
  std::string error;  // the transport failure when not answered
};

// Initialises libcurl's global state. Call once before any thread posts.
void prepare_hub_client();

HubResponse post_json(const std::string& url, const std::string& body);

}  // namespace norrith
