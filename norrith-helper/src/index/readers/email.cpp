// E-mail messages (.eml) through GMime: the subject and the senders and
// recipients, the text of text/plain and text/html parts (in their own
// charsets), the names of attachments, and the text of attachments whose
// type has a reader of its own, read by that reader. Messages attached to
// the message are read the same way, down to kMaxNesting.
#include "index/readers/reader.h"
#include "index/readers/xml_text.h"

#include "text.h"

#include <gmime/gmime.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>

namespace norrith {

namespace {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, Unref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using OwnedText = std::unique_ptr<gchar, GFree>;

std::string extension_of(std::string_view filename) {
  std::size_t dot = filename.rfind('.');
  return dot == std::string_view::npos ? std::string() : to_lower(filename.substr(dot + 1));
}

void add_text(TextSink& out, const char* text) {
  if (text == nullptr) return;
  out.paragraph();
  out.text(text);
}

void add_addresses(TextSink& out, InternetAddressList* list) {
  if (list == nullptr) return;
  OwnedText text(internet_address_list_to_string(list, nullptr, FALSE));
  add_text(out, text.get());
}

void read_message(GMimeMessage* message, TextSink& out, const ExtractLimits& limits, int depth);

// The decoded content of a part.
std::string part_bytes(GMimePart* part) {
  std::string bytes;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return bytes;
  Owned<GMimeStream> memory(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, memory.get());
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  if (array != nullptr) bytes.assign(reinterpret_cast<const char*>(array->data), array->len);
  return bytes;
}

// Multiparts nested deeper than this are not read: no real message comes
// near it, and each level costs a stack frame here.
constexpr int kMaxMultipartNesting = 64;

void read_part(GMimeObject* object, TextSink& out, const ExtractLimits& limits, int depth, int multipart_depth = 0) {
  if (out.full()) return;
  if (GMIME_IS_MULTIPART(object)) {
    if (multipart_depth >= kMaxMultipartNesting) return;
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count && !out.full(); ++i) {
      read_part(g_mime_multipart_get_part(multipart, i), out, limits, depth, multipart_depth + 1);
    }
    return;
  }
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* attached = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (attached != nullptr && depth < kMaxNesting) read_message(attached, out, limits, depth + 1);
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  GMimePart* part = GMIME_PART(object);
  const char* filename = g_mime_part_get_filename(part);
  if (filename != nullptr) {
    // An attachment: its name, and its text when its type has a reader.
    add_text(out, filename);
    const DocumentReader* reader = find_reader(extension_of(filename));
    if (reader != nullptr && depth < kMaxNesting) {
      out.paragraph();
      out.nested(extract_nested_text(part_bytes(part), reader->extension, limits, depth + 1));
    }
    return;
  }
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr || !GMIME_IS_TEXT_PART(object)) return;
  const bool plain = g_mime_content_type_is_type(type, "text", "plain");
  const bool html = g_mime_content_type_is_type(type, "text", "html");
  if (!plain && !html) return;
  OwnedText text(g_mime_text_part_get_text(GMIME_TEXT_PART(object)));
  if (text == nullptr) return;
  out.paragraph();
  if (plain) {
    out.text(text.get());
  } else {
    read_html(text.get(), out, limits, depth);
  }
}

void read_message(GMimeMessage* message, TextSink& out, const ExtractLimits& limits, int depth) {
  add_text(out, g_mime_message_get_subject(message));
  add_addresses(out, g_mime_message_get_from(message));
  add_addresses(out, g_mime_message_get_to(message));
  add_addresses(out, g_mime_message_get_cc(message));
  if (GMimeObject* body = g_mime_message_get_mime_part(message)) read_part(body, out, limits, depth);
}

}  // namespace

void prepare_email_parsing() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

void read_email(std::string_view document, TextSink& out, const ExtractLimits& limits, int depth) {
  if (document.size() > static_cast<std::size_t>(INT_MAX)) return;
  prepare_email_parsing();
  Owned<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(document.data()), document.size()));
  Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return;
  read_message(message.get(), out, limits, depth);
}

}  // namespace norrith
