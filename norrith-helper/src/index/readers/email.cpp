// E-mail messages (.eml) through GMime: the subject and the senders and
// recipients, the text of text/plain and text/html parts (in their own
// charsets), the names of attachments, and the text of attachments whose
// type has a reader of its own, read by that reader. Messages attached to
// the message are read the same way, down to kMaxNesting. Lines GMime drops
// from a header block as no header at all are read as the text of the part
// they stand in.
#include "index/readers/reader.h"
#include "index/readers/xml_text.h"

#include "text.h"

#include <gmime/gmime.h>

#include <climits>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// A line with no header's form in a header block ("Junk html" before the
// blank line that ends the block) is no header to GMime, which drops it
// with a warning; a reader that ends the block there, as other parsers and
// mail programs do, shows it as the first line of the part's text. Each
// such line is kept with the object whose header block it stood in: the one
// whose last header before it lies nearest.
class DroppedLines {
 public:
  static void collect(gint64 offset, GMimeParserWarning code, const gchar* item, gpointer self) {
    if (code != GMIME_CRIT_INVALID_HEADER_NAME || item == nullptr) return;
    static_cast<DroppedLines*>(self)->lines_.emplace_back(offset, item);
  }

  bool empty() const { return lines_.empty(); }

  // Gives each line its owner among the objects of the message.
  void assign(GMimeMessage* message) {
    std::map<gint64, GMimeObject*> headers;
    add_headers(GMIME_OBJECT(message), headers, 0);
    for (auto& [offset, line] : lines_) {
      auto after = headers.upper_bound(offset);
      if (after == headers.begin()) continue;
      owned_[std::prev(after)->second].push_back(std::move(line));
    }
  }

  // The object's dropped lines, as paragraphs.
  void add(GMimeObject* object, TextSink& out) const {
    if (owned_.empty()) return;
    auto found = owned_.find(object);
    if (found == owned_.end()) return;
    for (const std::string& line : found->second) {
      out.paragraph();
      out.text(to_valid_utf8(line));
    }
  }

 private:
  static void add_headers(GMimeObject* object, std::map<gint64, GMimeObject*>& headers, int nesting) {
    if (object == nullptr || nesting > 2 * kMaxNesting + 64) return;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    const int count = list == nullptr ? 0 : g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
      headers.emplace(g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i)), object);
    }
    if (GMIME_IS_MESSAGE(object)) {
      add_headers(g_mime_message_get_mime_part(GMIME_MESSAGE(object)), headers, nesting + 1);
    } else if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const int parts = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < parts; ++i) add_headers(g_mime_multipart_get_part(multipart, i), headers, nesting + 1);
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      add_headers(GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))), headers, nesting + 1);
    }
  }

  std::vector<std::pair<gint64, std::string>> lines_;
  std::map<GMimeObject*, std::vector<std::string>> owned_;
};

void read_message(GMimeMessage* message, TextSink& out, const ExtractLimits& limits, int depth,
                  const DroppedLines& dropped);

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

void read_part(GMimeObject* object, TextSink& out, const ExtractLimits& limits, int depth, const DroppedLines& dropped,
               int multipart_depth = 0) {
  if (out.full()) return;
  dropped.add(object, out);
  if (GMIME_IS_MULTIPART(object)) {
    if (multipart_depth >= kMaxMultipartNesting) return;
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count && !out.full(); ++i) {
      read_part(g_mime_multipart_get_part(multipart, i), out, limits, depth, dropped, multipart_depth + 1);
    }
    return;
  }
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* attached = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (attached != nullptr && depth < kMaxNesting) read_message(attached, out, limits, depth + 1, dropped);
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

void read_message(GMimeMessage* message, TextSink& out, const ExtractLimits& limits, int depth,
                  const DroppedLines& dropped) {
  add_text(out, g_mime_message_get_subject(message));
  add_addresses(out, g_mime_message_get_from(message));
  add_addresses(out, g_mime_message_get_to(message));
  add_addresses(out, g_mime_message_get_cc(message));
  dropped.add(GMIME_OBJECT(message), out);
  if (GMimeObject* body = g_mime_message_get_mime_part(message)) read_part(body, out, limits, depth, dropped);
}

struct ParserOptionsFree {
  void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};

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
  DroppedLines dropped;
  std::unique_ptr<GMimeParserOptions, ParserOptionsFree> options(g_mime_parser_options_new());
  g_mime_parser_options_set_warning_callback(options.get(), DroppedLines::collect, &dropped);
  Owned<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
  if (!message) return;
  if (!dropped.empty()) dropped.assign(message.get());
  read_message(message.get(), out, limits, depth, dropped);
}

}  // namespace norrith
