// Hub requests on the libcurl easy interface.
#include "watcher/hub_client.h"

#include "text.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace norrith {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxResponseBytes = 10485760;
constexpr long kConnectTimeoutMs = 500;
// Read timeout: the request is abandoned when no byte has moved for this
// long; there is no overall deadline. (curl's low-speed limit is no fit: it
// averages over a five-second window that still holds the uploaded body, so
// it fires only some seven seconds after the hub fell silent.)
constexpr auto kReadTimeout = std::chrono::seconds(2);

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
  std::string body;
  bool timed_out = false;
  curl_off_t bytes_moved = 0;
  Clock::time_point last_progress = Clock::now();
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (transfer->body.size() + length > kMaxResponseBytes) return 0;  // aborts: the body counts as unreadable
  transfer->body.append(data, length);
  return length;
}

// Called at least about once a second, also while nothing moves.
int watch_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  Clock::time_point now = Clock::now();
  if (downloaded + uploaded != transfer->bytes_moved) {
    transfer->bytes_moved = downloaded + uploaded;
    transfer->last_progress = now;
    return 0;
  }
  transfer->timed_out = now - transfer->last_progress >= kReadTimeout;
  return transfer->timed_out ? 1 : 0;  // non-zero aborts the transfer
}

// Content-Type is the one header the hub is told; "Expect:" only switches
// off curl's wait for "100 Continue" before a large body.
std::unique_ptr<curl_slist, ListCleanup> request_headers() {
  std::unique_ptr<curl_slist, ListCleanup> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (headers) {
    if (curl_slist* longer = curl_slist_append(headers.get(), "Expect:")) {
      headers.release();
      headers.reset(longer);
    }
  }
  return headers;
}

}  // namespace

void prepare_hub_client() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HubResponse post_json(const std::string& url, const std::string& body) {
  HubResponse response;
  std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
  if (!handle) {
    response.error = "cannot create an HTTP client";
    return response;
  }
  std::unique_ptr<curl_slist, ListCleanup> headers = request_headers();
  Transfer transfer;
  char error_text[CURL_ERROR_SIZE] = "";

  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // runs on a thread of its own
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The hub is named by the configuration alone: proxy variables in the
  // environment the server started us with must not divert the messages.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status > 0) {
    // An answer, even when its body could not be read to the end.
    response.answered = true;
    response.status = status;
    if (result == CURLE_OK) response.body = to_valid_utf8(transfer.body);
    return response;
  }
  if (transfer.timed_out) {
    response.error = "no response within " + std::to_string(kReadTimeout.count()) + " s";
  } else {
    response.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
  }
  return response;
}

}  // namespace norrith
