// XML members read with libxml2's streaming reader: character and entity
// references decoded, attributes and markup never taken for text. Used by
// the office, OpenDocument and EPUB readers. No DTD, external entity or
// network resource is ever loaded.
#pragma once

#include "index/readers/reader.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

typedef struct _xmlTextReader xmlTextReader;

namespace norrith {

// One pass over an XML text. Elements are named by their local name (the
// part after the prefix), since office formats fix their prefixes anyway
// and a document that leaves a prefix unbound is still read.
class XmlReader {
 public:
  // The text is not copied: it must outlive the reader.
  explicit XmlReader(std::string_view xml);
  ~XmlReader();
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  enum class Node { Start, End, Text, Other };

  // The next node; false at the end of the text or at its first error.
  bool next();
  // Leaves the children of the element just started unread (the next node
  // is what follows its end).
  void skip_children() { skip_ = true; }

  Node node() const { return node_; }
  std::string_view name() const;   // local name of an element
  std::string_view value() const;  // text of a text node
  bool empty_element() const;      // <x/>: no End node follows
  std::optional<std::string> attribute(const char* qualified_name) const;

 private:
  xmlTextReader* reader_ = nullptr;
  Node node_ = Node::Other;
  bool skip_ = false;
};

// Which elements give text and where words and paragraphs end.
struct XmlTextRules {
  // Text is taken only inside these elements; empty: all text is taken.
  std::span<const std::string_view> text;
  // A paragraph boundary before and after each (paragraphs, cells, notes).
  std::span<const std::string_view> paragraphs;
  // A word boundary where each stands (tabs, line breaks, spaces).
  std::span<const std::string_view> spaces;
  // Nothing inside is read (deleted text, field codes, fallbacks).
  std::span<const std::string_view> skipped;
};

// Appends the text of one XML member to `out` by the rules.
void read_xml_text(std::string_view xml, const XmlTextRules& rules, TextSink& out);

}  // namespace norrith
