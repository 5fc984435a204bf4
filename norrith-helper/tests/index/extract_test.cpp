// Tests of document text extraction: size limits, the element cuts of docx,
// xlsx and pptx, plain text, PDF, archive budgets, and the sample documents.
#include "index/extract.h"
#include "index/keywords.h"
#include "index/test_files.h"
#include "text.h"

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace norrith {
namespace {

using test::pdf_of_objects;
using test::TempDir;
using test::write_file;
using test::write_zip;
using test::ZipMember;

// Extraction of a document file: its bytes, as the walk hands them over.
std::string extract_file(const std::string& path, std::string_view extension, const ExtractLimits& limits = {}) {
  // The type is taken from the extension argument alone, since the path is not passed on; tests
  // can therefore hand one file over as several types.
  return extract_text(test::read_file(path), extension, limits);
}

// Wraps the runs, unescaped, in a single paragraph. A caller that needs several paragraphs closes
// this outer one first and reopens one at the end, as the fifty-thousand-character test does.
std::string docx_body(const std::string& runs) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
         "<w:body><w:p>" + runs + "</w:p></w:body></w:document>";
}

// The default name gives the same path for two calls on one directory, so a test that needs both
// files side by side has to pass its own name.
std::string make_docx(const TempDir& dir, const std::string& document_xml,
                      const std::string& name = "doc.docx") {
  std::string path = dir.file(name);
  write_zip(path, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document_xml}});
  return path;
}

// The sheet name in the workbook member doubles as a check: the expected text of the shared
// strings test holds no "Sheet1", so nothing may be read from there.
std::string make_xlsx(const TempDir& dir, const std::string& shared_strings) {
  std::string path = dir.file("book.xlsx");
  write_zip(path, {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"Sheet1\"/></sheets></workbook>"},
                   {"xl/sharedStrings.xml", shared_strings}});
  return path;
}

// Puts the text, unescaped, into one run of one paragraph. The prefixes are not declared, so
// extraction has to manage without namespace declarations. The archive budget test also relies on
// the size of the returned string as the member's uncompressed size.
std::string slide(const std::string& text) {
  return "<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// A minimal PDF with one line of text per page (Helvetica, ASCII only).
std::string make_pdf(const std::vector<std::string>& pages) {
  // Objects refer to each other by number, counted from 1 in push order. Inserting one ahead of
  // the pages would shift the fixed references 2 and 3 and the offsets 4 and 5 used below.
  std::vector<std::string> objects;
  const std::size_t n = pages.size();
  // 1: catalog, 2: pages, 3: font, then per page: page object, content stream.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Each page takes two numbers, so page i is object 4 + 2i and its content stream 5 + 2i: two
  // pages give kids 4 and 6 with contents 5 and 7.
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    // The page text lands in a PDF literal string as it is, so it must not hold a backslash or an
    // unbalanced parenthesis.
    std::string stream = "BT /F1 12 Tf 72 720 Td (" + pages[i] + ") Tj ET";
    // The length covers the stream's own bytes; the line break before "endstream" is not counted.
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  return pdf_of_objects(objects);
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. For "é", C3
// is counted and A9 is not, giving 1. The result is a character count only if the text is valid
// UTF-8.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Splits at any whitespace, including line breaks and the form feeds between PDF pages, so
// comparisons built on it ignore layout.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// --- size limits and dispatch ---------------------------------------------

TEST(ExtractText, EmptyFileOfEveryTypeGivesEmptyText) {
  TempDir dir;
  // Zero bytes are neither a PDF nor an archive, so for four of these seven types the test also
  // pins that unparseable input ends in empty text and not in an exception.
  for (const char* ext : {"pdf", "txt", "csv", "log", "docx", "xlsx", "pptx"}) {
    std::string path = dir.file(std::string("empty.") + ext);
    write_file(path, "");
    EXPECT_EQ(extract_file(path, ext), "") << ext;
  }
}

TEST(ExtractText, FileOfExactlyTenMebibytesIsReadOneMoreByteIsNot) {
  TempDir dir;
  std::string at_limit = dir.file("at.txt");
  write_file(at_limit, std::string(10485760, 'a'));
  // The file passes the size check and is then cut to the 2000 characters kept of plain text. One
  // byte more gives nothing at all, which tells refusal apart from shortening.
  EXPECT_EQ(extract_file(at_limit, "txt"), std::string(2000, 'a'));

  std::string over = dir.file("over.txt");
  write_file(over, std::string(10485761, 'a'));
  EXPECT_EQ(extract_file(over, "txt"), "");
}

TEST(ExtractText, OversizedArchiveIsNotOpened) {
  TempDir dir;
  std::string path = dir.file("big.docx");
  // A stored (incompressible) filler member pushes the file over the limit.
  std::string filler;
  filler.reserve(10485761);
  // A linear congruential generator with a fixed start, so the bytes are the same on every run.
  // The unsigned state wraps modulo 2^32, and the top byte is taken because the low bits of such a
  // generator repeat after short periods.
  std::uint32_t state = 1;
  while (filler.size() < 10485761) {
    state = state * 1664525u + 1013904223u;
    filler += static_cast<char>(state >> 24);
  }
  write_zip(path, {{"word/document.xml", docx_body("<w:r><w:t>Hi</w:t></w:r>")}, {"filler.bin", filler}});
  // Checks the premise: the document member is well formed and would give "Hi", so the empty
  // result below means something only if the archive really is over the limit.
  ASSERT_GT(std::filesystem::file_size(path), 10485760u);
  EXPECT_EQ(extract_file(path, "docx"), "");
}

TEST(ExtractText, MissingFileAndOtherExtensionsGiveEmptyText) {
  TempDir dir;
  EXPECT_EQ(extract_file(dir.file("nothing.txt"), "txt"), "");
  std::string path = dir.file("notes.bin");
  write_file(path, "some words");
  EXPECT_EQ(extract_file(path, "bin"), "");
  EXPECT_EQ(extract_file(path, "TXT"), "");  // the extension arrives lower-cased
  // The same bytes give text under a known type, so the two empty results above come from the
  // extension and not from the content.
  EXPECT_EQ(extract_file(path, "txt"), "some words");
}

// --- docx ------------------------------------------------------------------

TEST(ExtractText, DocxRunsOfOneParagraphJoinParagraphsAndCellsStayApart) {
  TempDir dir;
  // Word splits words at formatting changes: "doubl" + "e-clicking".
  const std::string body =
      R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>doubl</w:t></w:r><w:r><w:t xml:space="preserve">e-clicking it</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t>Next</w:t></w:r><w:r><w:tab/><w:t>word</w:t></w:r><w:r><w:br/><w:t>line</w:t></w:r></w:p>)"
      R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Cell</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>Two</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
      R"(<w:p><w:r><w:instrText> HYPERLINK "x" </w:instrText></w:r><w:del><w:r><w:delText>gone</w:delText></w:r></w:del></w:p>)";
  std::string path = make_docx(dir, R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
                                        body + "</w:body></w:document>");
  // The tab and the line break inside the second paragraph each become one space, while paragraph
  // ends, also those in table cells, become newlines. The last paragraph holds just a field
  // instruction and deleted text; it adds neither text nor a trailing newline.
  std::string text = extract_file(path, "docx");
  EXPECT_EQ(text, "doubl" "e-clicking it\nNext word line\nCell\nTwo");
  // Keywords are lower-cased and split at the hyphen, but the word joined from two runs stays
  // whole.
  EXPECT_EQ(extract_keywords(text), "doubl" "e clicking it next word line cell two");
}

TEST(ExtractText, DocxDecodesCharacterAndEntityReferences) {
  TempDir dir;
  std::string path = make_docx(
      dir, docx_body("<w:r><w:t>AT&amp;T &lt;b&gt; &quot;q&quot; &apos;s&apos; &#233;t&#xE9; &#x1F600;</w:t></w:r>"));
  // The decimal 233 and the hexadecimal E9 name the same character, C3 A9 in UTF-8, and 1F600
  // needs four bytes. In the keywords the single letters T, b, q and s drop out along with the
  // punctuation and the emoji.
  std::string text = extract_file(path, "docx");
  EXPECT_EQ(text, "AT&T <b> \"q\" 's' \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(extract_keywords(text), "at \xC3\xA9t\xC3\xA9");  // no "amp", "lt", "233"
}

TEST(ExtractText, DocxReadsHeadersFootersNotesCommentsMathAndTitleAfterTheBody) {
  TempDir dir;
  auto part = [](const std::string& root, const std::string& inner) {
    return "<w:" + root + R"( xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math">)" +
           inner + "</w:" + root + ">";
  };
  std::string path = dir.file("parts.docx");
  // The footer is stored ahead of the document, yet the body has to come first in the text. The
  // math runs join the body run without a gap, and neither the styles member nor the creator
  // property may contribute.
  write_zip(path, {{"word/footer1.xml", part("ftr", "<w:p><w:r><w:t>Footer</w:t></w:r></w:p>")},
                   {"word/document.xml",
                    part("document", "<w:body><w:p><w:r><w:t>Body</w:t></w:r><m:oMath><m:r><m:t>x</m:t></m:r>"
                                     "<m:r><m:t>squared</m:t></m:r></m:oMath></w:p></w:body>")},
                   {"word/header2.xml", part("hdr", "<w:p><w:r><w:t>Header</w:t></w:r></w:p>")},
                   {"word/footnotes.xml", part("footnotes", "<w:footnote><w:p><w:r><w:t>Footnote</w:t></w:r></w:p></w:footnote>")},
                   {"word/endnotes.xml", part("endnotes", "<w:endnote><w:p><w:r><w:t>Endnote</w:t></w:r></w:p></w:endnote>")},
                   {"word/comments.xml", part("comments", "<w:comment><w:p><w:r><w:t>Remark</w:t></w:r></w:p></w:comment>")},
                   {"word/styles.xml", part("styles", "<w:t>NotText</w:t>")},
                   {"docProps/core.xml", R"(<cp:coreProperties xmlns:cp="c" xmlns:dc="d"><dc:title>Title</dc:title><dc:creator>Someone</dc:creator></cp:coreProperties>)"}});
  EXPECT_EQ(extract_file(path, "docx"), "Bodyxsquared\nFooter\nHeader\nFootnote\nEndnote\nRemark\nTitle");
}

TEST(ExtractText, DocxKeepsFirstFiftyThousandCharacters) {
  TempDir dir;
  std::string paragraphs;
  // A paragraph yields three characters and a newline, so 20000 of them make 80000 characters,
  // well past the limit. The cut after 50000 falls exactly at the end of paragraph 12500.
  for (int i = 0; i < 20000; ++i) paragraphs += "<w:p><w:r><w:t>\xC3\xA9\xC3\xA9\xC3\xA9</w:t></w:r></w:p>";
  std::string text = extract_file(make_docx(dir, docx_body("</w:p>" + paragraphs + "<w:p>")), "docx");
  ASSERT_TRUE(is_valid_utf8(text));
  EXPECT_EQ(char_count(text), 50000u);
  EXPECT_EQ(text.size(), 12500u * 7u);  // 12500 pieces of "ééé\\n" (7 bytes, 4 characters)
  // This also shows that the empty paragraph opened by docx_body adds no newline at the front: one
  // extra character there would move the cut onto an "é".
  EXPECT_EQ(text.back(), '\n');
}

TEST(ExtractText, NonArchiveDocxGivesEmptyText) {
  TempDir dir;
  std::string path = dir.file("x.docx");
  // The bytes contain a complete text element, so the empty results show that a file that is no
  // archive is not scanned for markup as it stands.
  write_file(path, "this is not a zip archive <w:t>text</w:t>");
  EXPECT_EQ(extract_file(path, "docx"), "");
  EXPECT_EQ(extract_file(path, "xlsx"), "");
  EXPECT_EQ(extract_file(path, "pptx"), "");
}

TEST(ExtractText, MissingOrMisnamedMemberGivesEmptyText) {
  TempDir dir;
  std::string path = dir.file("other.docx");
  // Both members carry text under nearly the right name, one differing in case and one by a
  // suffix, so the lookup has to match the full name exactly.
  write_zip(path, {{"Word/Document.xml", "<w:t>A</w:t>"}, {"word/document.xml.bak", "<w:t>B</w:t>"}});
  EXPECT_EQ(extract_file(path, "docx"), "");
}

TEST(ExtractText, MemberFailingItsChecksumKeepsTextReadBeforeTheFailure) {
  TempDir dir;
  std::string path = make_docx(dir, docx_body("<w:r><w:t>Checked</w:t></w:r>"));
  std::string bytes = test::read_file(path);
  // Spoil the CRC-32 that the central directory records for every member;
  // the mismatch shows only when the member's end is reached.
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
    // The CRC-32 field starts 16 bytes into a central directory header. XOR with a nonzero value
    // changes the byte for certain, and the member's data and sizes stay untouched, so it still
    // unpacks to its end.
    bytes[at + 16] = static_cast<char>(bytes[at + 16] ^ 0x5A);
  }
  write_file(path, bytes);
  EXPECT_EQ(extract_file(path, "docx"), "Checked");

  std::string deck = dir.file("spoiled.pptx");
  write_zip(deck, {{"ppt/slides/slide1.xml", slide("Lost")}, {"ppt/slides/slide2.xml", slide("Kept")}});
  std::string deck_bytes = test::read_file(deck);
  // Only the first header is spoiled, the one of slide1, so slide2 shows that a failing slide is
  // left out without ending the deck.
  std::size_t first = deck_bytes.find("PK\x01\x02");
  deck_bytes[first + 16] = static_cast<char>(deck_bytes[first + 16] ^ 0x5A);
  write_file(deck, deck_bytes);
  EXPECT_EQ(extract_file(deck, "pptx"), "Kept");  // a slide whose check fails at its end gives nothing
}

TEST(ExtractText, EncryptedMemberCountsAsMissing) {
  // The test has to write an encrypted archive itself, so it asks for encryption support, which
  // the second argument of 1 selects, and is skipped where libzip was built without it.
  if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1)) GTEST_SKIP() << "libzip without AES";
  TempDir dir;
  std::string path = dir.file("locked.docx");
  write_zip(path, {{"word/document.xml", docx_body("<w:r><w:t>Secret</w:t></w:r>"), true}});
  EXPECT_EQ(extract_file(path, "docx"), "");

  std::string deck = dir.file("locked.pptx");
  // The encrypted slide sits between two open ones to show that reading goes on after it, not
  // merely that it stops there.
  write_zip(deck, {{"ppt/slides/slide1.xml", slide("Open")},
                   {"ppt/slides/slide2.xml", slide("Hidden"), true},
                   {"ppt/slides/slide3.xml", slide("Also open")}});
  EXPECT_EQ(extract_file(deck, "pptx"), "Open\nAlso open");
}

TEST(ExtractText, MemberThatIsNotUtf8GivesEmptyText) {
  TempDir dir;
  // The literal is split before the "e" because that is a hexadecimal digit and would otherwise be
  // taken into the escape. Even the valid start "Gr" is not kept: one bad byte discards the
  // member.
  std::string path = make_docx(dir, docx_body("<w:r><w:t>Gr\xFC\xDF" "e</w:t></w:r>"));
  EXPECT_EQ(extract_file(path, "docx"), "");
}

// --- xlsx ------------------------------------------------------------------

TEST(ExtractText, XlsxSharedStringsRunsJoinStringsStayApart) {
  TempDir dir;
  // The two empty strings leave no blank lines behind, and the runs "Be" and "ta" join into one
  // word. The phonetic reading belongs to the same string as the characters it annotates but is
  // set apart by a newline.
  std::string path = make_xlsx(
      dir, R"(<sst count="5"><si><t>Alpha</t></si><si><t></t></si><si><t/></si>)"
           R"(<si><r><rPr><b/></rPr><t xml:space="preserve">Be</t></r><r><t>ta &amp; Gamma</t></r></si>)"
           R"(<si><t>漢字</t><rPh sb="0" eb="2"><t>かんじ</t></rPh></si></sst>)");
  EXPECT_EQ(extract_file(path, "xlsx"), "Alpha\nBeta & Gamma\n漢字\nかんじ");
}

TEST(ExtractText, XlsxReadsInlineStringsCachedResultsNumbersAndComments) {
  TempDir dir;
  std::string path = dir.file("cells.xlsx");
  // Runs inside one inline string or one comment join, giving "Inline" and "Noted", while separate
  // cells are parted by newlines. Numbers come out as they are written in the cell.
  write_zip(path, {{"xl/sharedStrings.xml", "<sst><si><t>Shared</t></si></sst>"},
                   {"xl/worksheets/sheet1.xml",
                    R"(<worksheet><sheetData><row r="1">)"
                    R"(<c r="A1" t="s"><v>0</v></c>)"
                    R"(<c r="B1"><v>1234.5</v></c>)"
                    R"(<c r="C1" t="inlineStr"><is><r><t>In</t></r><r><t>line</t></r></is></c>)"
                    R"(<c r="D1" t="str"><f>CONCAT("Res","ult")</f><v>Result</v></c>)"
                    R"(<c r="E1"><f>SUM(B1:B2)</f><v>2469</v></c>)"
                    R"(</row></sheetData></worksheet>)"},
                   {"xl/comments1.xml", "<comments><commentList><comment ref=\"A1\"><text><r><t>Note</t></r><r><t>d</t></r></text></comment></commentList></comments>"}});
  // The shared index "0" is no text; formulas are not read, their results are.
  EXPECT_EQ(extract_file(path, "xlsx"), "Shared\n1234.5\nInline\nResult\n2469\nNoted");
}

// --- pptx ------------------------------------------------------------------

TEST(ExtractText, PptxFollowsMemberOrderAndReadsOnlySlides) {
  TempDir dir;
  std::string path = dir.file("deck.pptx");
  // Slide 2 is stored before slide 1 to tell archive order from number order, and the notes lie
  // between them although their text comes last. The unclosed element in slide 10 and the invalid
  // byte in slide 4 cost just those slides. The empty paragraph in slide 1 adds no blank line, and
  // its line break becomes a space.
  write_zip(path, {{"ppt/presentation.xml", "<a:t>presentation</a:t>"},
                   {"ppt/slides/slide2.xml", slide("Second")},
                   {"ppt/slides/_rels/slide1.xml.rels", "<a:t>rels</a:t>"},
                   {"ppt/slideLayouts/slideLayout1.xml", slide("Layout")},
                   {"ppt/notesSlides/notesSlide1.xml",
                    "<p:notes><a:p><a:fld type=\"slidenum\"><a:t>7</a:t></a:fld></a:p><a:p><a:r><a:t>Speaker</a:t></a:r></a:p></p:notes>"},
                   {"ppt/slides/slide1.xml", "<p:sld><a:p><a:r><a:t>Fir</a:t></a:r><a:r><a:t>st</a:t></a:r></a:p><a:p/>"
                                             "<a:p><a:r><a:t xml:space=\"preserve\">Again</a:t></a:r><a:br/><a:r><a:t>&amp;more</a:t></a:r></a:p></p:sld>"},
                   {"ppt/slides/slide3.xml.bak", slide("Backup")},
                   {"ppt/slides/slide10.xml", "<a:t>no closing mark"},
                   {"ppt/slides/slide4.xml", "not utf-8 \xFF<a:t>bad</a:t>"}});
  // Slides in archive order, then the speaker notes (without the slide
  // number field); layouts, relations and backups are not read.
  EXPECT_EQ(extract_file(path, "pptx"), "Second\nFirst\nAgain &more\nSpeaker");
}

TEST(ExtractText, PptxIsNotShortened) {
  TempDir dir;
  std::string path = dir.file("long.pptx");
  std::string words;
  // Six characters per round make 72000, more than the 50000 kept of a docx, so a limit of that
  // kind applied to slides would show.
  for (int i = 0; i < 12000; ++i) words += "word" + std::to_string(i % 10) + " ";
  write_zip(path, {{"ppt/slides/slide1.xml", slide(words)}});
  EXPECT_EQ(extract_file(path, "pptx"), words);
}

// --- plain text --------------------------------------------------------------

TEST(ExtractText, PlainTextKeepsFirstTwoThousandCharacters) {
  TempDir dir;
  std::string ascii = dir.file("long.txt");
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i % 26);
  write_file(ascii, text);
  EXPECT_EQ(extract_file(ascii, "txt"), text.substr(0, 2000));

  std::string wide = dir.file("wide.log");
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\xC3\xA9";
  write_file(wide, accents);
  // The limit counts characters, not bytes: 2000 two-byte letters are 4000 bytes, and the 2000
  // four-byte emoji below are 8000. Counting UTF-16 units would keep only 1000 of the emoji.
  EXPECT_EQ(extract_file(wide, "log"), accents.substr(0, 4000));  // 2000 characters

  std::string emoji = dir.file("emoji.csv");
  std::string four;
  for (int i = 0; i < 2500; ++i) four += "\xF0\x9F\x98\x80";
  write_file(emoji, four);
  EXPECT_EQ(extract_file(emoji, "csv"), four.substr(0, 8000));
}

TEST(ExtractText, PlainTextNotUtf8GivesEmptyTextAndByteOrderMarkStays) {
  TempDir dir;
  std::string latin1 = dir.file("latin1.txt");
  write_file(latin1, "Gr\xFC\xDF" "e aus K\xF6ln");
  EXPECT_EQ(extract_file(latin1, "txt"), "");

  std::string bom = dir.file("bom.csv");
  // The mark is valid UTF-8 and stays at the front of the text. The literal is split after it
  // because the "a" would otherwise extend the last escape.
  write_file(bom, "\xEF\xBB\xBF" "a,b\n1,2\n");
  EXPECT_EQ(extract_file(bom, "csv"), "\xEF\xBB\xBF" "a,b\n1,2\n");
}

// --- PDF -------------------------------------------------------------------

TEST(ExtractText, PdfRejectedByExtractorGivesEmptyText) {
  TempDir dir;
  std::string path = dir.file("broken.pdf");
  // This file has a PDF header and end marker but no objects between them; the second one lacks
  // even the header. Both have to end in empty text.
  write_file(path, "%PDF-1.4\nthis is not really a PDF document\n%%EOF\n");
  EXPECT_EQ(extract_file(path, "pdf"), "");
  std::string text = dir.file("text.pdf");
  write_file(text, "plain words");
  EXPECT_EQ(extract_file(text, "pdf"), "");
}

TEST(ExtractText, PdfGivesPageTextsInOrder) {
  TempDir dir;
  std::string path = dir.file("two.pdf");
  write_file(path, make_pdf({"Hello PDF world", "Second page"}));
  std::string text = extract_file(path, "pdf");
  EXPECT_EQ(words_of(text), (std::vector<std::string>{"Hello", "PDF", "world", "Second", "page"}));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), 2);  // each page ends with a form feed
}

// The text of every page, through poppler directly, as the whole-document
// text would be.
std::string whole_pdf_text(const std::string& bytes) {
  // Poppler works on the given bytes without copying them, so they must outlive the document,
  // which the caller's string does here. If loading fails the pointer is null, the loop below
  // never runs and the result is empty.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  std::string all;
  for (int i = 0; doc && i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // The result serves as a reference for an exact prefix comparison, so this layout mode has to
    // produce the same spacing and line breaks as the extractor does.
    auto utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    all.append(utf8.begin(), utf8.end());
  }
  return all;
}

TEST(ExtractText, LongPdfStopsAfterTheKeptCharacters) {
  TempDir dir;
  std::vector<std::string> pages;
  for (int i = 0; i < 500; ++i) {
    std::string line = "Page " + std::to_string(i + 1) + " ";
    while (line.size() < 90) line += "lorem ipsum ";
    // Padding in steps of 12 brings page 1 from 7 to 91 characters. With at least 91 on each of
    // the 500 pages, the document holds over four times the 10000 characters kept.
    pages.push_back(line);
  }
  std::string bytes = make_pdf(pages);
  std::string path = dir.file("long.pdf");
  write_file(path, bytes);

  std::string whole = whole_pdf_text(bytes);
  // Guards the comparison below: if poppler could not load the document, the reference would be
  // empty and the prefix meaningless.
  ASSERT_GT(whole.size(), 40000u);
  std::string text = extract_file(path, "pdf");
  EXPECT_EQ(char_count(text), 10000u);
  EXPECT_EQ(text, whole.substr(0, 10000));  // ASCII: characters are bytes
}

// --- archive budgets ---------------------------------------------------------

TEST(ExtractText, ZipBombMemberIsReadOnlyUpToTheCap) {
  TempDir dir;
  // 39 bytes of markup, then two-byte characters: the 64 MiB cut falls inside
  // one and is moved back to the character boundary. The closing text lies
  // beyond the cap.
  std::string xml = "<w:body><w:p><w:t>Hell</w:t></w:p><w:p>";
  // Doubling from 2 bytes reaches exactly 2^26, or 64 MiB, so the letters alone fill the cap.
  // After 39 bytes of markup an odd number of bytes is left for them, which is why the cut splits
  // a pair.
  std::string accents = "\xC3\xA9";
  while (accents.size() < (std::size_t{64} << 20)) accents += accents;
  xml += accents + "<w:t>late</w:t></w:p></w:body>";
  // Releases the 64 MiB copy before the archive is written, to keep the test's peak memory down.
  accents.clear();
  accents.shrink_to_fit();
  std::string path = dir.file("bomb.docx");
  write_zip(path, {{"word/document.xml", xml}});
  ASSERT_LT(std::filesystem::file_size(path), 1u << 20);  // a small archive
  xml.clear();
  xml.shrink_to_fit();
  // The letters stand outside any text element and so give no text. If half a character were left
  // at the cut, the member would count as invalid UTF-8 and even "Hell" would be lost.
  EXPECT_EQ(extract_file(path, "docx"), "Hell");
}

TEST(ExtractText, MemberCapKeepsTextReadSoFar) {
  TempDir dir;
  ExtractLimits limits;
  // The opening tag takes 3 bytes, the first two paragraphs 17 each and the next paragraph tag 3,
  // which makes 40. The element names have no prefix here, yet their text is still found.
  limits.max_member_bytes = 40;
  std::string path = make_docx(dir, "<b><p><t>One</t></p><p><t>Two</t></p><p><t>Three</t></p></b>");  // 62 bytes
  EXPECT_EQ(extract_file(path, "docx", limits), "One\nTwo");  // the cut falls after "<p>Two</p><p>"
  limits.max_member_bytes = 62;  // exactly the member's size is still complete
  EXPECT_EQ(extract_file(path, "docx", limits), "One\nTwo\nThree");
}

TEST(ExtractText, ArchiveBudgetAndSlideCountAreCapped) {
  TempDir dir;
  std::string path = dir.file("deck.pptx");
  std::string a = slide("Alpha"), b = slide("Beta"), c = slide("Gamma");
  write_zip(path, {{"ppt/slides/slide1.xml", a}, {"ppt/slides/slide2.xml", b}, {"ppt/slides/slide3.xml", c}});
  EXPECT_EQ(extract_file(path, "pptx"), "Alpha\nBeta\nGamma");

  ExtractLimits budget;
  // The budget counts uncompressed bytes over the whole archive. Slide 2 lacks just its last byte,
  // and still "Beta" is dropped whole, unlike a docx member at its cap, which keeps the text read
  // so far. The exact sum of all three sizes is enough.
  budget.max_archive_bytes = a.size() + b.size() - 1;  // slide 2 runs out, slide 3 finds nothing left
  EXPECT_EQ(extract_file(path, "pptx", budget), "Alpha");
  budget.max_archive_bytes = a.size() + b.size() + c.size();
  EXPECT_EQ(extract_file(path, "pptx", budget), "Alpha\nBeta\nGamma");

  ExtractLimits slides;
  slides.max_slides = 2;
  EXPECT_EQ(extract_file(path, "pptx", slides), "Alpha\nBeta");
}

// --- sample documents ----------------------------------------------------------

class CorpusTest : public ::testing::Test {
 protected:
  // A skip raised during set-up also keeps the test body from running, so builds without the
  // sample directory report these tests as skipped and not as failed.
  void SetUp() override {
    if (!std::filesystem::is_directory(std::filesystem::path(NORRITH_CORPUS_DIR) / "expected")) {
      GTEST_SKIP() << "no sample documents at " << NORRITH_CORPUS_DIR;
    }
  }
  static std::string sample(const std::string& name) {
    return (std::filesystem::path(NORRITH_CORPUS_DIR) / name).string();
  }
  static std::string expected(const std::string& name) {
    return test::read_file((std::filesystem::path(NORRITH_CORPUS_DIR) / "expected" / (name + ".txt")).string());
  }
  // Returns what follows the last dot. For a name without one, rfind gives npos, adding 1 wraps to
  // 0, and the whole name comes back.
  static std::string extension(const std::string& name) {
    return name.substr(name.rfind('.') + 1);
  }
};

TEST_F(CorpusTest, PlainTextMatchesExactly) {
  for (const char* name : {"notizen-umlaute.txt", "budget-2024.csv"}) {
    EXPECT_EQ(extract_file(sample(name), extension(name)), expected(name)) << name;
  }
}

// The expected texts are the old element cuts: one piece per text element,
// references left as written. Every word they hold is still found, as a
// word or, where runs were cut apart, inside the word they now form; and
// references no longer leave their names behind.
TEST_F(CorpusTest, OfficeTextsKeepEveryWordOfTheElementCuts) {
  for (const char* name : {"quarterly-report.docx", "greek-messages.docx", "budget-2024.xlsx",
                           "license-overview.pptx"}) {
    std::string cut = expected(name);
    // The ampersand has to be replaced last: done first, it would turn "&amp;lt;" into "&lt;" and
    // a later round would make that "<", decoding one reference twice.
    for (auto [reference, character] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                        {"&apos;", "'"}, {"&amp;", "&"}}) {
      for (std::size_t at = cut.find(reference); at != std::string::npos; at = cut.find(reference, at + 1)) {
        // The search goes on one past the replacement, so a new "&" is not matched again together
        // with the text after it: "&amp;amp;" becomes "&amp;" and stays so.
        cut.replace(at, std::string_view(reference).size(), character);
      }
    }
    const std::vector<std::string> now = words_of(extract_keywords(extract_file(sample(name), extension(name))));
    const std::set<std::string> found(now.begin(), now.end());
    for (const std::string& word : words_of(extract_keywords(cut))) {
      // The set answers exact matches quickly; the scan over all words is the fallback for pieces
      // of a word, such as "doubl" inside "double".
      const bool inside = found.contains(word) || std::any_of(now.begin(), now.end(), [&](const std::string& whole) {
                            return whole.find(word) != std::string::npos;
                          });
      EXPECT_TRUE(inside) << name << ": " << word;
    }
    EXPECT_FALSE(found.contains("amp")) << name;
  }
}

TEST_F(CorpusTest, PdfMatchesByWords) {
  for (const char* name : {"license-gpl3.pdf", "greek-messages.pdf"}) {
    std::string text = extract_file(sample(name), "pdf");
    // The word comparison ignores layout, so the character cap needs its own check.
    EXPECT_LE(char_count(text), 10000u) << name;
    EXPECT_EQ(words_of(text), words_of(expected(name))) << name;
  }
}

TEST_F(CorpusTest, ConcurrentExtractionGivesTheSameTexts) {
  const std::vector<std::string> names = {"license-gpl3.pdf", "greek-messages.pdf", "quarterly-report.docx",
                                          "license-overview.pptx"};
  std::vector<std::string> single;
  // These texts, extracted one after another before a thread starts, are the baseline; the threads
  // only read them.
  for (const std::string& name : names) single.push_back(extract_file(sample(name), extension(name)));

  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          // Thread t starts at document t, so the threads tend to work on different documents at
          // the same moment: thread 1 takes 1, 2, 3, 0.
          std::size_t k = (i + static_cast<std::size_t>(t)) % names.size();
          // Each thread counts in its own element of a vector sized beforehand, so no lock is
          // needed. The counts may be read only after the joins below.
          if (extract_file(sample(names[k]), extension(names[k])) != single[k]) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace norrith
