// Office Open XML (docx, xlsx, pptx) and OpenDocument (odt, ods, odp): ZIP
// archives whose XML members are read with index/readers/xml_text. Within a
// paragraph the runs' texts are joined as they are (a word split over two
// formatting runs stays one word); paragraphs, cells and rows are kept
// apart. The main text comes first, so that the part kept for the keywords
// is the document's own beginning.
#include "index/readers/reader.h"
#include "index/readers/xml_text.h"
#include "index/readers/zip_archive.h"

#include "text.h"

#include <array>
#include <cstdint>
#include <string>

namespace norrith {

namespace {

using namespace std::string_view_literals;

bool is_member(std::string_view name, std::string_view prefix, std::string_view suffix = ".xml") {
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

void read_member_text(std::string& xml, const XmlTextRules& rules, TextSink& out) {
  if (!is_valid_utf8(xml)) return;  // office members are UTF-8; anything else is damage
  out.paragraph();
  read_xml_text(xml, rules, out);
}

// Reads the member of this name, if there is one.
void read_member(ZipArchive& archive, const std::string& name, const XmlTextRules& rules, TextSink& out) {
  if (out.full()) return;
  std::string xml = archive.read_utf8(name);
  read_member_text(xml, rules, out);
}

// Reads the members that `wanted` picks, in archive order, at most `most`.
// One of many parts that fails to read (damaged, or past the archive's
// budget) gives nothing, while the others still count.
template <typename Wanted>
void read_members(ZipArchive& archive, Wanted wanted, const XmlTextRules& rules, TextSink& out,
                  std::size_t most = SIZE_MAX) {
  std::string xml;
  std::size_t taken = 0;
  const zip_uint64_t count = archive.member_count();
  for (zip_uint64_t i = 0; i < count && taken < most && !out.full(); ++i) {
    if (!wanted(archive.member_name(i))) continue;
    ++taken;
    if (archive.read(i, xml)) read_member_text(xml, rules, out);
  }
}

// Document properties (docProps/core.xml): title, subject, description, keywords.
constexpr std::array kCoreText = {"title"sv, "subject"sv, "description"sv, "keywords"sv, "keyword"sv};
const XmlTextRules kCoreRules{kCoreText, kCoreText, {}, {}};

// --- docx: the body, then headers, footers, notes and comments ----------------

// w:t is run text, m:t the text of math; field codes (instrText) and deleted
// text (delText) have names of their own and are not taken. The fallback of
// alternate content repeats its choice.
constexpr std::array kWordText = {"t"sv};
constexpr std::array kWordParagraphs = {"p"sv, "tc"sv, "tr"sv, "footnote"sv, "endnote"sv, "comment"sv,
                                        "txbxContent"sv};
constexpr std::array kWordSpaces = {"tab"sv, "br"sv, "cr"sv, "ptab"sv};
constexpr std::array kWordSkipped = {"Fallback"sv};
const XmlTextRules kWordRules{kWordText, kWordParagraphs, kWordSpaces, kWordSkipped};

// --- xlsx ------------------------------------------------------------------------

// Shared strings: rich-text runs join; a phonetic reading is a word of its own.
constexpr std::array kSharedText = {"t"sv};
constexpr std::array kSharedParagraphs = {"si"sv, "rPh"sv};
const XmlTextRules kSharedRules{kSharedText, kSharedParagraphs, {}, {}};
constexpr std::array kCommentParagraphs = {"comment"sv};
const XmlTextRules kCellCommentRules{kSharedText, kCommentParagraphs, {}, {}};

// A worksheet's own cell texts: inline strings, and the values of every
// cell that does not point into the shared strings (numbers, formula
// results, booleans, errors) as they are stored. Formulas are not text.
void read_sheet(std::string_view xml, TextSink& out) {
  XmlReader reader(xml);
  bool shared = false;     // the current cell's value is a shared-string index
  bool in_value = false;   // inside <v>
  int in_inline = 0;       // inside <is> ... <t>
  while (!out.full() && reader.next()) {
    switch (reader.node()) {
      case XmlReader::Node::Start: {
        const std::string_view name = reader.name();
        if (name == "c") {
          shared = reader.attribute("t") == std::optional<std::string>("s");
          out.paragraph();
        } else if (name == "v") {
          in_value = !reader.empty_element();
        } else if (name == "is" || (name == "t" && in_inline > 0)) {
          if (!reader.empty_element()) ++in_inline;
        } else if (name == "f" || name == "rPh" || name == "extLst") {
          reader.skip_children();
        }
        break;
      }
      case XmlReader::Node::End: {
        const std::string_view name = reader.name();
        if (name == "v") in_value = false;
        if ((name == "is" || name == "t") && in_inline > 0) --in_inline;
        if (name == "c") in_inline = 0;
        break;
      }
      case XmlReader::Node::Text:
        if ((in_value && !shared) || in_inline > 1) out.text(reader.value());
        break;
      case XmlReader::Node::Other:
        break;
    }
  }
}

// --- pptx -------------------------------------------------------------------------

constexpr std::array kSlideText = {"t"sv};
constexpr std::array kSlideParagraphs = {"p"sv, "tc"sv};
constexpr std::array kSlideSpaces = {"br"sv};
constexpr std::array kSlideSkipped = {"Fallback"sv};
const XmlTextRules kSlideRules{kSlideText, kSlideParagraphs, kSlideSpaces, kSlideSkipped};
// Notes pages carry the slide's number as a field; it is not the speaker's text.
constexpr std::array kNotesSkipped = {"Fallback"sv, "fld"sv};
const XmlTextRules kNotesRules{kSlideText, kSlideParagraphs, kSlideSpaces, kNotesSkipped};

// --- OpenDocument ---------------------------------------------------------------

// content.xml: all text of the body; declarations, scripts, change records
// (deleted text), note numbers and the author and date of comments are not.
constexpr std::array kOdfParagraphs = {"p"sv,         "h"sv,    "table-cell"sv, "table-row"sv, "list-item"sv,
                                       "note"sv,      "annotation"sv, "page"sv, "frame"sv, "notes"sv};
constexpr std::array kOdfSpaces = {"s"sv, "tab"sv, "line-break"sv};
constexpr std::array kOdfSkipped = {"font-face-decls"sv, "automatic-styles"sv, "scripts"sv,
                                    "tracked-changes"sv, "note-citation"sv,    "creator"sv,
                                    "date"sv,            "sequence-decls"sv,   "forms"sv,
                                    "event-listeners"sv, "binary-data"sv};
const XmlTextRules kOdfContentRules{{}, kOdfParagraphs, kOdfSpaces, kOdfSkipped};
// styles.xml: the texts of page headers and footers only (number styles
// there hold literal texts too).
constexpr std::array kOdfHeaderText = {"header"sv,       "footer"sv,       "header-left"sv,
                                       "footer-left"sv,  "header-first"sv, "footer-first"sv};
const XmlTextRules kOdfStylesRules{kOdfHeaderText, kOdfParagraphs, kOdfSpaces, {}};

}  // namespace

void read_docx(std::string_view document, TextSink& out, const ExtractLimits& limits, int) {
  ZipArchive archive(document, limits);
  if (!archive.ok()) return;
  read_member(archive, "word/document.xml", kWordRules, out);
  read_members(
      archive, [](std::string_view name) { return is_member(name, "word/header") || is_member(name, "word/footer"); },
      kWordRules, out);
  for (const char* part : {"word/footnotes.xml", "word/endnotes.xml", "word/comments.xml"}) {
    read_member(archive, part, kWordRules, out);
  }
  read_member(archive, "docProps/core.xml", kCoreRules, out);
}

void read_xlsx(std::string_view document, TextSink& out, const ExtractLimits& limits, int) {
  ZipArchive archive(document, limits);
  if (!archive.ok()) return;
  read_member(archive, "xl/sharedStrings.xml", kSharedRules, out);
  std::string xml;
  const zip_uint64_t count = archive.member_count();
  for (zip_uint64_t i = 0; i < count && !out.full(); ++i) {
    if (!is_member(archive.member_name(i), "xl/worksheets/sheet")) continue;
    if (!archive.read(i, xml) || !is_valid_utf8(xml)) continue;
    out.paragraph();
    read_sheet(xml, out);
  }
  read_members(archive, [](std::string_view name) { return is_member(name, "xl/comments"); }, kCellCommentRules, out);
  read_member(archive, "docProps/core.xml", kCoreRules, out);
}

void read_pptx(std::string_view document, TextSink& out, const ExtractLimits& limits, int) {
  ZipArchive archive(document, limits);
  if (!archive.ok()) return;
  read_members(archive, [](std::string_view name) { return is_member(name, "ppt/slides/slide"); }, kSlideRules,
               out, limits.max_slides);
  read_members(archive, [](std::string_view name) { return is_member(name, "ppt/notesSlides/notesSlide"); },
               kNotesRules, out, limits.max_slides);
  read_member(archive, "docProps/core.xml", kCoreRules, out);
}

void read_opendocument(std::string_view document, TextSink& out, const ExtractLimits& limits, int) {
  ZipArchive archive(document, limits);
  if (!archive.ok()) return;
  read_member(archive, "content.xml", kOdfContentRules, out);
  read_member(archive, "styles.xml", kOdfStylesRules, out);
  read_member(archive, "meta.xml", kCoreRules, out);
}

}  // namespace norrith
