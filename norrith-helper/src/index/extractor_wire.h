// The messages of the isolated extractor on its stream sockets: a request
// (the document's bytes, its extension and its account) from the helper to
// the supervisor and on to a worker, and the supervisor's answer to the helper
// (a status, the text and its keyword part). Each message leaves in one gathered send, so a
// document costs one system call per hop to send and two to receive (its
// fixed-size head, then the rest). The worker's own answer is a frame of
// index/extractor_answer, read by the supervisor as hostile bytes.
#pragma once

#include "index/readers/reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norrith {

// Why the supervisor gives a text or none.
enum class ExtractStatus : uint8_t { Ok = 0, Crashed = 1, TimedOut = 2, Cut = 3 };

// Writes every byte of the pieces, in order, as one gathered send where the
// socket takes it. False when the peer is gone or the socket's send timeout
// ran out.
bool send_pieces(int fd, std::string_view first, std::string_view second, std::string_view third = {},
                 std::string_view fourth = {});

// Reads exactly `size` bytes, waiting as long as it takes. False on end or error.
bool read_exact(int fd, void* data, std::size_t size);

// A request received: `body` holds the account, the extension and the
// document, in that order; `max_text_bytes` bounds the whole text.
struct ExtractRequest {
  std::string body;
  std::size_t max_text_bytes = 0;
  std::size_t account_size = 0;
  std::size_t extension_size = 0;

  std::string_view account() const { return std::string_view(body).substr(0, account_size); }
  std::string_view extension() const { return std::string_view(body).substr(account_size, extension_size); }
  std::string_view document() const { return std::string_view(body).substr(account_size + extension_size); }
};

// `account` names whose storage the document comes from; the supervisor
// gives documents of different accounts to different worker processes.
bool send_request(int fd, std::string_view document, std::string_view extension, std::string_view account,
                  std::size_t max_text_bytes);
// False on end, error or a head that claims more than any request holds;
// `request.body` keeps its capacity from one request to the next.
bool read_request(int fd, ExtractRequest& request);
// The received request to the worker, without its account: the worker is
// told nothing beyond the document.
bool forward_request(int fd, const ExtractRequest& request);

// The text and its keyword part; the part held apart only when it is.
bool send_reply(int fd, ExtractStatus status, const DocumentText& text);
bool read_reply(int fd, ExtractStatus& status, DocumentText& text);

}  // namespace norrith
