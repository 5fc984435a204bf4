// libxml2's xmlTextReader over a memory buffer.
#include "index/readers/xml_text.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace norrith {

namespace {

// Documents name no resource that parsing them may fetch.
xmlParserInputPtr refuse_external(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void ignore_error(void*, xmlErrorPtr) {}

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A null from libxml2 becomes an empty view. Otherwise the view borrows the string up to its
// terminating zero and frees nothing.
std::string_view view(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

}  // namespace

void prepare_xml_parsing() {
  static std::once_flag once;
  // The entity loader is one setting for the whole process, so it is installed once, and it then
  // holds for every other use of libxml2 in the process too.
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(refuse_external);
  });
}

XmlReader::XmlReader(std::string_view xml) {
  prepare_xml_parsing();
  // libxml2 takes the size as an int. A larger text leaves reader_ null, and next() then returns
  // false at once.
  if (xml.size() > static_cast<std::size_t>(INT_MAX)) return;
  // No DTD loading, no entity substitution, no network; errors silenced.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA |
                      XML_PARSE_COMPACT;
  reader_ = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, options);
  if (reader_ != nullptr) xmlTextReaderSetStructuredErrorHandler(reader_, ignore_error, nullptr);
}

XmlReader::~XmlReader() {
  if (reader_ != nullptr) xmlFreeTextReader(reader_);
}

bool XmlReader::next() {
  if (reader_ == nullptr) return false;
  int rc;
  // A skip request lasts for one step. xmlTextReaderNext passes the whole subtree and the end tag,
  // so a skipped element gives no End node.
  if (skip_) {
    skip_ = false;
    // Past an empty element there are no children to skip.
    rc = xmlTextReaderIsEmptyElement(reader_) == 1 ? xmlTextReaderRead(reader_) : xmlTextReaderNext(reader_);
  } else {
    rc = xmlTextReaderRead(reader_);
  }
  if (rc != 1) {
    node_ = Node::Other;
    return false;
  }
  switch (xmlTextReaderNodeType(reader_)) {
    case XML_READER_TYPE_ELEMENT: node_ = Node::Start; break;
    case XML_READER_TYPE_END_ELEMENT: node_ = Node::End; break;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
    case XML_READER_TYPE_WHITESPACE:  // a space between two spans parts two words
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: node_ = Node::Text; break;
    default: node_ = Node::Other; break;
  }
  return true;
}

std::string_view XmlReader::name() const {
  // For "w:t" the colon is at 1 and the name is "t"; a name without a colon is returned whole.
  std::string_view qualified = view(xmlTextReaderConstName(reader_));
  std::size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string_view XmlReader::value() const { return view(xmlTextReaderConstValue(reader_)); }

bool XmlReader::empty_element() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }

std::optional<std::string> XmlReader::attribute(const char* qualified_name) const {
  // libxml2 hands over an allocated string, which is copied and then released with xmlFree. An
  // attribute that is present but empty gives "", not nullopt.
  xmlChar* value = xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(qualified_name));
  if (value == nullptr) return std::nullopt;
  std::string copy(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return copy;
}

// With text {t} and paragraphs {p}, <p><t>a</t>b</p> gives a paragraph, "a" at depth 1, nothing
// for "b" at depth 0, and a second paragraph.
void read_xml_text(std::string_view xml, const XmlTextRules& rules, TextSink& out) {
  XmlReader reader(xml);
  // Depth inside text elements: text counts while it is above 0.
  int inside_text = rules.text.empty() ? 1 : 0;
  while (!out.full() && reader.next()) {
    switch (reader.node()) {
      case XmlReader::Node::Start: {
        const std::string_view name = reader.name();
        // Tested before the other rules, so a skipped element adds no boundary and no depth. The
        // skip itself happens in the following next().
        if (listed(rules.skipped, name)) {
          reader.skip_children();
          break;
        }
        if (listed(rules.paragraphs, name)) out.paragraph();
        if (listed(rules.spaces, name)) out.space();
        // An empty element has no End node to lower the depth again, so counting it would let in
        // all text after it.
        if (!reader.empty_element() && listed(rules.text, name)) ++inside_text;
        break;
      }
      case XmlReader::Node::End: {
        const std::string_view name = reader.name();
        if (listed(rules.paragraphs, name)) out.paragraph();
        // When rules.text is empty no name is listed, so the starting depth of 1 stays for the
        // whole text.
        if (listed(rules.text, name) && inside_text > 0) --inside_text;
        break;
      }
      case XmlReader::Node::Text:
        if (inside_text > 0) out.text(reader.value());
        break;
      case XmlReader::Node::Other:
        break;
    }
  }
}

}  // namespace norrith
