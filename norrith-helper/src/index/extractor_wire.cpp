// Extractor messages: a fixed head (sizes in host order; every end is the
// same build) followed by the bytes it announces.
#include "index/extractor_wire.h"

#include "index/extractor_answer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace norrith {

namespace {

// A document is at most 10 MiB; the head may claim no more than this.
constexpr uint32_t kMaxDocument = 64u << 20;
// Extensions are a few letters and accounts a storage path; the bounds only
// keep a bad head from asking for memory.
constexpr uint32_t kMaxExtension = 4096;
constexpr uint32_t kMaxAccount = 64 * 1024;

// Request head: document size, extension size, account size, text bound.
constexpr std::size_t kRequestHead = 4 * sizeof(uint32_t);
// Reply head: status, text size, keyword part size, whether it is apart.
constexpr std::size_t kReplyHead = 2 + 2 * sizeof(uint32_t);

}  // namespace

// Sends until the four pieces are gone, keeping its place in the array itself: what the socket
// took is cut off the front of the pieces, so a partial send resumes at the next unsent byte. When
// all are empty it returns true without a system call. After false, part of the message may
// already have gone out.
bool send_pieces(int fd, std::string_view first, std::string_view second, std::string_view third,
                 std::string_view fourth) {
  struct iovec pieces[4] = {
      {const_cast<char*>(first.data()), first.size()},
      {const_cast<char*>(second.data()), second.size()},
      {const_cast<char*>(third.data()), third.size()},
      {const_cast<char*>(fourth.data()), fourth.size()},
  };
  struct iovec* next = pieces;
  std::size_t left = 4;
  for (;;) {
    // Finished and empty pieces are passed over first, so the send below has at least one byte to
    // offer and a result of 0 can count as failure.
    while (left > 0 && next->iov_len == 0) {
      ++next;
      --left;
    }
    if (left == 0) return true;
    struct msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = left;
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE, which by default
    // would end the process.
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto sent = static_cast<std::size_t>(n);
    // With pieces of 16, 5, 0 and 100 bytes and 18 sent, the first is used up and the second keeps
    // its last 3 bytes.
    while (sent > 0) {
      std::size_t take = std::min(sent, next->iov_len);
      next->iov_base = static_cast<char*>(next->iov_base) + take;
      next->iov_len -= take;
      sent -= take;
      if (next->iov_len == 0 && sent > 0) {
        ++next;
        --left;
      }
    }
  }
}

// A size of 0 succeeds without reading. After false, `data` may be partly filled.
bool read_exact(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_request(int fd, std::string_view document, std::string_view extension, std::string_view account,
                  std::size_t max_text_bytes) {
  // Refused before a byte is written, so the stream stays at a message boundary.
  if (document.size() > kMaxDocument || extension.size() > kMaxExtension || account.size() > kMaxAccount) {
    return false;
  }
  // The text bound is capped while still a size_t, so a huge value cannot wrap when narrowed to 32
  // bits.
  const uint32_t sizes[4] = {static_cast<uint32_t>(document.size()), static_cast<uint32_t>(extension.size()),
                             static_cast<uint32_t>(account.size()),
                             static_cast<uint32_t>(std::min(max_text_bytes, kMaxAnswerText))};
  // The bytes go account first and document last, the reverse of the sizes in the head; the
  // accessors of ExtractRequest rely on this order.
  return send_pieces(fd, std::string_view(reinterpret_cast<const char*>(sizes), kRequestHead), account, extension,
                     document);
}

bool read_request(int fd, ExtractRequest& request) {
  uint32_t sizes[4];
  // The read must come first: `sizes` holds nothing before it succeeds.
  if (!read_exact(fd, sizes, kRequestHead) || sizes[0] > kMaxDocument || sizes[1] > kMaxExtension ||
      sizes[2] > kMaxAccount) {
    return false;
  }
  request.max_text_bytes = std::min<std::size_t>(sizes[3], kMaxAnswerText);
  request.extension_size = sizes[1];
  request.account_size = sizes[2];
  // An account of 20 bytes, an extension of 4 and a document of 1000 give a body of 1024, with the
  // document at offset 24.
  request.body.resize(std::size_t{sizes[0]} + sizes[1] + sizes[2]);
  return read_exact(fd, request.body.data(), request.body.size());
}

// The account goes as size 0, so the message keeps the form read_request expects.
bool forward_request(int fd, const ExtractRequest& request) {
  return send_request(fd, request.document(), request.extension(), {}, request.max_text_bytes);
}

bool send_reply(int fd, ExtractStatus status, const DocumentText& text) {
  char head[kReplyHead];
  head[0] = static_cast<char>(status);
  const uint32_t size = static_cast<uint32_t>(text.text.size());
  const uint32_t keyword_size = static_cast<uint32_t>(text.separate ? text.keywords.size() : text.keyword_size);
  std::memcpy(head + 1, &size, sizeof size);
  std::memcpy(head + 1 + sizeof size, &keyword_size, sizeof keyword_size);
  // Bit 0 says the keywords are apart, bit 1 that scans were left out; both together give 3.
  head[kReplyHead - 1] = static_cast<char>((text.separate ? 1 : 0) | (text.without_scans ? 2 : 0));
  return send_pieces(fd, std::string_view(head, kReplyHead), text.separate ? text.keywords : std::string_view(),
                     text.text);
}

// The outputs are meaningful only after true: a failure can leave flags, status or strings already
// changed.
bool read_reply(int fd, ExtractStatus& status, DocumentText& text) {
  char head[kReplyHead];
  if (!read_exact(fd, head, kReplyHead)) return false;
  uint32_t size = 0;
  uint32_t keyword_size = 0;
  std::memcpy(&size, head + 1, sizeof size);
  std::memcpy(&keyword_size, head + 1 + sizeof size, sizeof keyword_size);
  text.separate = (head[kReplyHead - 1] & 1) != 0;
  text.without_scans = (head[kReplyHead - 1] & 2) != 0;
  // Checked before any resize. A keyword size of 150 with a text of 100 is refused when the part
  // lies within the text, but accepted when it is apart.
  if (size > kMaxAnswerText || keyword_size > kMaxAnswerText || (!text.separate && keyword_size > size)) return false;
  status = static_cast<ExtractStatus>(head[0]);
  // Read straight into the strings the caller keeps: no copy on this side.
  text.keywords.clear();
  text.keyword_size = text.separate ? 0 : keyword_size;
  if (text.separate) {
    text.keywords.resize(keyword_size);
    if (!read_exact(fd, text.keywords.data(), keyword_size)) return false;
  }
  text.text.resize(size);
  return read_exact(fd, text.text.data(), size);
}

}  // namespace norrith
