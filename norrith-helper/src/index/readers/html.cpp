// HTML and XHTML through libxml2's HTML parser (which mends broken markup
// and decodes references), and EPUB: its XHTML chapters in spine order.
#include "index/readers/reader.h"
#include "index/readers/xml_text.h"
#include "index/readers/zip_archive.h"

#include "text.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norrith {

namespace {

using namespace std::string_view_literals;

// Elements that end a paragraph: blocks, list items, table cells and rows.
constexpr std::array kBlocks = {
    "address"sv, "article"sv, "aside"sv,  "blockquote"sv, "body"sv,   "caption"sv, "dd"sv,      "div"sv,
    "dl"sv,      "dt"sv,      "fieldset"sv, "figcaption"sv, "figure"sv, "footer"sv, "form"sv,  "h1"sv,
    "h2"sv,      "h3"sv,      "h4"sv,     "h5"sv,         "h6"sv,     "header"sv,  "hr"sv,      "li"sv,
    "main"sv,    "nav"sv,     "ol"sv,     "option"sv,     "p"sv,      "pre"sv,     "section"sv, "table"sv,
    "td"sv,      "th"sv,      "title"sv,  "tr"sv,         "ul"sv};
// Elements that part words without ending the paragraph; read_tree asks the sink for a space at
// each.
constexpr std::array kSpaces = {"br"sv, "img"sv, "wbr"sv};
// Not text a reader sees.
constexpr std::array kSkipped = {"script"sv, "style"sv, "template"sv};

// Compares exactly, so callers pass names already through lower_ascii.
bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Appends the text of a parsed tree: of <head> only the title.
void read_tree(xmlNode* root, TextSink& out) {
  // Iterative, so that deep nesting costs no stack.
  xmlNode* node = root;
  // A full sink ends the walk at the next node, wherever in the tree it stands.
  while (node != nullptr && !out.full()) {
    bool descend = false;
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content != nullptr) out.text(reinterpret_cast<const char*>(node->content));
    } else if (node->type == XML_ELEMENT_NODE && node->name != nullptr) {
      const std::string name = lower_ascii(reinterpret_cast<const char*>(node->name));
      if (name == "head") {
        // Only the direct children of head are looked at, and descend stays false, so its other
        // content is passed over. An empty title has null children, for which the nested call
        // returns at once.
        for (xmlNode* child = node->children; child != nullptr; child = child->next) {
          if (child->type == XML_ELEMENT_NODE && lower_ascii(reinterpret_cast<const char*>(child->name)) == "title") {
            out.paragraph();
            read_tree(child->children, out);
            out.paragraph();
          }
        }
      } else if (!listed(kSkipped, name)) {
        if (listed(kBlocks, name)) out.paragraph();
        if (listed(kSpaces, name)) out.space();
        // Left false for the elements in kSkipped, so the walk goes on to their next sibling
        // without entering them.
        descend = node->children != nullptr;
      }
    }
    if (descend) {
      node = node->children;
      continue;
    }
    // Up until a next sibling is found, closing the blocks left.
    while (node != nullptr && node != root && node->next == nullptr) {
      // For "<div><p>a</p></div>b" the walk climbs from the text "a" to p and then to div, ending
      // a paragraph at each, and stops there because div has a next sibling, "b".
      node = node->parent;
      if (node != nullptr && node->type == XML_ELEMENT_NODE && node->name != nullptr &&
          listed(kBlocks, lower_ascii(reinterpret_cast<const char*>(node->name)))) {
        out.paragraph();
      }
    }
    // Back at the root the walk ends even if the root has siblings: read_html_text passes each
    // top-level node itself, and going on here would read the later ones twice.
    if (node == nullptr || node == root) break;
    node = node->next;
  }
}

void read_html_text(std::string_view document, TextSink& out) {
  // libxml2 takes the length as an int, so a larger document is left unread rather than passed
  // with a truncated size.
  if (document.size() > static_cast<std::size_t>(INT_MAX)) return;
  prepare_xml_parsing();
  // Text that is valid UTF-8 is taken as such; otherwise the document's own
  // declaration decides (libxml2 falls back to ISO-8859-1).
  const char* encoding = is_valid_utf8(document) ? "UTF-8" : nullptr;
  // Broken markup is mended, nothing is fetched from the network, and libxml2 does not report the
  // many errors of ordinary pages.
  const int options =
      HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT;
  std::unique_ptr<xmlDoc, DocFree> doc(
      htmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, encoding, options));
  if (!doc) return;
  // The top level can also hold a doctype and comments; read_tree passes over node types other
  // than text, CDATA and elements.
  for (xmlNode* child = doc->children; child != nullptr && !out.full(); child = child->next) {
    read_tree(child, out);
  }
}

// "a%20b.xhtml" to "a b.xhtml"; invalid escapes stay as written.
std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must lie within the text, so a trailing "%2" is copied as written. "%20" gives 2
    // * 16 + 0 = 32, a space.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The member name of `href` relative to the package document's folder:
// fragments dropped, "." and ".." resolved.
std::string resolve_member(std::string_view base_folder, std::string_view href) {
  // The fragment is cut before decoding, so an escaped "%23" stays part of the name. An escaped
  // "%2F" is decoded before the split below and so separates folders.
  href = href.substr(0, href.find('#'));
  std::string joined = std::string(base_folder) + percent_decoded(href);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // With base "OEBPS/" and href "text/../ch1.xhtml#p2", the parts become OEBPS, text, then OEBPS
  // again after "..", then ch1.xhtml, giving "OEBPS/ch1.xhtml". Empty parts from doubled or
  // trailing slashes are dropped.
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    std::string part = joined.substr(start, slash - start);
    if (part == "..") {
      // A ".." with no folder left to leave is ignored.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = slash + 1;
  }
  std::string name;
  for (const std::string& part : parts) name += (name.empty() ? "" : "/") + part;
  return name;
}

// The package document named by META-INF/container.xml.
std::string package_document_name(ZipArchive& archive) {
  const std::string container = archive.read_utf8("META-INF/container.xml");
  XmlReader reader(container);
  while (reader.next()) {
    if (reader.node() == XmlReader::Node::Start && reader.name() == "rootfile") {
      // The first rootfile that has the attribute wins; later ones are not looked at.
      if (std::optional<std::string> path = reader.attribute("full-path")) return *path;
    }
  }
  // An empty name sends read_epub to its search by file extension.
  return "";
}

// The chapters in reading order: the spine's items, resolved through the
// manifest; the title and authors of the metadata go to `out` first.
std::vector<std::string> spine_members(ZipArchive& archive, const std::string& package, TextSink& out) {
  // "OEBPS/content.opf" gives "OEBPS/". Without a slash, rfind returns npos, and npos + 1 wraps to
  // 0, so the base is empty.
  const std::string base = package.substr(0, package.rfind('/') + 1);
  std::map<std::string, std::string> manifest;  // id -> member
  // Ids are only gathered during the parse and looked up after it, so the manifest need not come
  // before the spine.
  std::vector<std::string> spine_ids;
  const std::string package_xml = archive.read_utf8(package);
  XmlReader reader(package_xml);
  bool in_metadata_text = false;
  while (reader.next()) {
    switch (reader.node()) {
      case XmlReader::Node::Start: {
        const std::string_view name = reader.name();
        if (name == "item") {
          std::optional<std::string> id = reader.attribute("id");
          std::optional<std::string> href = reader.attribute("href");
          // emplace keeps the first item when an id occurs twice.
          if (id && href) manifest.emplace(*id, resolve_member(base, *href));
        } else if (name == "itemref") {
          if (std::optional<std::string> id = reader.attribute("idref")) spine_ids.push_back(*id);
        } else if (name == "title" || name == "creator" || name == "subject" || name == "description") {
          // An empty element holds no text, so the flag stays off and text that follows it is not
          // taken for metadata.
          in_metadata_text = !reader.empty_element();
          out.paragraph();
        }
        break;
      }
      case XmlReader::Node::End:
        // The end of any element clears the flag, so text after a child element inside a title is
        // not read.
        in_metadata_text = false;
        break;
      case XmlReader::Node::Text:
        if (in_metadata_text) out.text(reader.value());
        break;
      case XmlReader::Node::Other:
        break;
    }
  }
  std::vector<std::string> members;
  for (const std::string& id : spine_ids) {
    auto found = manifest.find(id);
    // Ids the manifest lacks are left out, while an item the spine names twice is read twice.
    if (found != manifest.end()) members.push_back(found->second);
  }
  return members;
}

// The comparison is case-sensitive, and only the fallback in read_epub uses it; spine members are
// read whatever their extension.
bool is_chapter_name(std::string_view name) {
  return name.ends_with(".xhtml") || name.ends_with(".html") || name.ends_with(".htm");
}

}  // namespace

// The email reader also comes here with text GMime has already converted to UTF-8; the check in
// read_html_text then overrides a charset the markup still declares.
void read_html(std::string_view document, TextSink& out, const ExtractLimits&, int) { read_html_text(document, out); }

void read_epub(std::string_view document, TextSink& out, const ExtractLimits& limits, int) {
  ZipArchive archive(document, limits);
  if (!archive.ok()) return;
  const std::string package = package_document_name(archive);
  std::vector<std::string> members;
  // Writes the book's title and authors to the sink before any chapter; they stay there even when
  // the spine proves empty and the fallback runs.
  if (!package.empty()) members = spine_members(archive, package, out);
  if (members.empty()) {
    // No usable spine: every chapter-like member in archive order.
    const zip_uint64_t count = archive.member_count();
    for (zip_uint64_t i = 0; i < count; ++i) {
      std::string_view name = archive.member_name(i);
      if (is_chapter_name(name)) members.emplace_back(name);
    }
  }
  std::string chapter;
  // The limit counts listed members, so one that is missing from the archive uses up a place too.
  for (std::size_t i = 0; i < members.size() && i < limits.max_slides && !out.full(); ++i) {
    std::optional<zip_uint64_t> index = archive.locate(members[i]);
    if (!index) continue;
    archive.read(*index, chapter);
    out.paragraph();
    read_html_text(chapter, out);
  }
}

}  // namespace norrith
