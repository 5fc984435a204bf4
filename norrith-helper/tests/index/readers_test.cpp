// Tests of the readers of OpenDocument, HTML, EPUB, RTF, e-mail, Markdown
// and Office 97-2003, on the small documents of tests/documents (written by
// its make_documents.py and make_legacy_documents.py, or taken from Debian
// packages: see its SOURCES.md), in this process and through the confined
// extractor workers.
#include "config.h"
#include "index/entry.h"
#include "index/extract.h"
#include "index/extractor_service.h"
#include "index/keywords.h"
#include "index/readers/reader.h"
#include "index/test_files.h"
#include "text.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace norrith {
namespace {

std::string document(const std::string& name) {
  return test::read_file((std::filesystem::path(NORRITH_SOURCE_DIR) / "norrith-helper/tests/documents" / name).string());
}

std::set<std::string> keyword_set(const std::string& text) {
  std::istringstream in(extract_keywords(text));
  std::set<std::string> words;
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

struct SampleCase {
  const char* name;
  const char* extension;
  std::vector<std::string> found;    // keywords the text must give
  std::vector<std::string> missing;  // keywords it must not give
};

const std::vector<SampleCase>& sample_cases() {
  static const std::vector<SampleCase> cases = {
      {"harbour-survey.odt", "odt",
       {"harbour", "survey", "fl\xC3\xB8ksand", "needs", "new", "timber", "rope", "measured", "march", "bollards",
        "cleats", "chains", "buoys", "1250", "reviewed", "check", "depth", "twice", "municipal", "office", "footer",
        "lighthouse"},
       // runs joined, deleted text, comment author and date, font names, references
       {"sur", "vey", "withdrawn", "reviewer", "2026", "liberation", "serif", "amp", "248"}},
      {"tide-tables.ods", "ods", {"month", "high", "water", "januar", "25"}, {"of", "c2"}},
      {"ferry-briefing.odp", "odp",
       {"ferry", "briefing", "departures", "hourly", "mention", "winter", "timetable", "questions"}, {}},
      {"allotment-rules.html", "html",
       {"allotment", "rules", "plots", "watered", "before", "am", "after", "pm", "compost", "only", "green",
        "waste", "plot", "tenant", "12", "zo\xC3\xAB", "clarke", "sheds", "greenhouses"},
       {"ru", "les", "trackingidentifier", "serif", "family", "hidden", "templatetext", "nbsp", "amp", "mdash",
        "euml", "html", "doctype"}},
      {"lamplighter.epub", "epub",
       {"lamplighter", "maren", "holt", "morning", "soot", "every", "pane", "evening", "wick", "caught", "dusk",
        "burned"},
       {"margin", "amp", "urn", "uuid"}},
      {"winter-fair.rtf", "rtf",
       {"caf\xC3\xA9", "menu", "winter", "fair", "prices", "in", "numbers", "harbour", "link", "soup", "bread",
        "stra\xC3\x9F" "e", "end"},
       {"enu", "times", "arial", "secret", "nobody", "handwritten", "ab", "hyperlink", "example", "wmetafile8",
        "0123456789abcdef", "normal", "red0"}},
      {"mooring-fees.eml", "eml",
       {"quarterly", "mooring", "fees", "j\xC3\xB6rn", "berg", "harbour", "office", "archive", "rise",
        "f\xC3\xBCnf", "percent", "april", "regards", "winter", "fair", "rtf", "soundings", "bin",
        "caf\xC3\xA9", "stra\xC3\x9F" "e"},
       {"apr", "il", "secret", "utf", "quoted", "printable", "base64", "boundary", "aaecawqfbgc"}},
      {"release-notes.md", "md", {"release", "notes", "faster", "sync", "large", "folders", "docs", "updated"}, {}},
      // Office 97-2003, real documents: Word 2002 (8-bit pieces), Word with
      // Ethiopic text beyond the BMP and page-number fields, Excel 97 and 95
      // (Shift-JIS by its code page), PowerPoint.
      {"Notes_on_CMOS_Access.doc", "doc",
       {"notes", "cmos", "access", "entercriticalsection", "spin", "lock", "interrupt", "discovery", "consistency"},
       {}},
      {"AbyssinicaSILTypeSample.doc", "doc",
       {"abyssinica", "sil", "type", "sample", "ethiopic", "gurage", "syllables"},
       {"numpages"}},
      {"Test97J.xls", "xls",
       {"sheet1", "asc", "integer", "12345", "\xE6\xBC\xA2\xE5\xAD\x97\xE5\x90\x8D", "1246912"}, {}},
      {"Test95J.xls", "xls", {"sheet1", "asc", "integer", "12345", "\xE6\xBC\xA2\xE5\xAD\x97\xE5\x90\x8D"}, {}},
      {"libsmbios-manager.ppt", "ppt",
       {"libsmbios", "presentation", "michael", "brown", "tribal", "knowledge", "smbios", "dell"}, {}},
  };
  return cases;
}

TEST(Readers, SampleDocumentsGiveTheirWordsAndNothingElse) {
  for (const SampleCase& sample : sample_cases()) {
    const std::string text = extract_text(document(sample.name), sample.extension);
    EXPECT_TRUE(is_valid_utf8(text)) << sample.name;
    const std::set<std::string> words = keyword_set(text);
    for (const std::string& word : sample.found) EXPECT_TRUE(words.contains(word)) << sample.name << ": " << word;
    for (const std::string& word : sample.missing) EXPECT_FALSE(words.contains(word)) << sample.name << ": " << word;
  }
}

TEST(Readers, PartsComeInReadingOrder) {
  // EPUB: the spine's order, not the archive's (chapter 2 is stored first).
  const std::string book = extract_text(document("lamplighter.epub"), "epub");
  EXPECT_LT(book.find("Morning"), book.find("Evening")) << book;
  // OpenDocument: the body before the page header, the title last.
  const std::string survey = extract_text(document("harbour-survey.odt"), "odt");
  EXPECT_EQ(survey.find("Harbour survey\n"), 0u) << survey;
  EXPECT_LT(survey.find("Municipal"), survey.find("lighthouse")) << survey;
}

TEST(Readers, RtfUnicodeFallbacksAndCodePageBytes) {
  const std::string text = extract_text(document("winter-fair.rtf"), "rtf");
  // \u8364 skips its one fallback "?"; under \uc2, \u8470 skips "ab".
  EXPECT_NE(text.find("Prices in \xE2\x82\xAC and \xE2\x84\x96 numbers"), std::string::npos) << text;
  EXPECT_NE(text.find("\xE2\x80\x9CWinter fair\xE2\x80\x9D"), std::string::npos) << text;
  EXPECT_EQ(text.find('?'), std::string::npos) << text;

  struct Case {
    std::string rtf;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({\rtf1\ansi\ansicpg1251 \'cf\'f0\'e8\'e2\'e5\'f2})", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {R"({\rtf1 a\{b\}c\\d})", "a{b}c\\d"},
      {R"({\rtf1 x{\*\unknown hidden}y{\*\fldinst A}\bin3 {}az})", "xyz"},  // \bin3 skips "{}a"
      {R"({\rtf1 \u55357?\u56832?ok})", "\xF0\x9F\x98\x80ok"},  // a surrogate pair
      {R"({\rtf1 one\par\par two})", "one\ntwo"},
      {"{\\rtf1 unclosed {{{{", "unclosed "},
      {"not rtf at all", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_text(c.rtf, "rtf"), c.text) << c.rtf;
}

TEST(Readers, Office97Streams) {
  // Written by make_legacy_documents.py, record by record.
  struct Case {
    const char* name;
    const char* extension;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Field instructions (nested too) skipped, results kept; Windows-1252
      // quotes; a no-break space; the optional hyphen joins; cells end like
      // paragraphs; a surrogate pair split over two UTF-16 pieces; a piece
      // past the stream's end gives nothing.
      {"storm-log.doc", "doc",
       "Storm log\nGale warning issued\n\xE2\x80\x9CHarbour\xE2\x80\x9D closed at 6 pm, reopened at dawn\nWind\n"
       "Gr\xC3\xBC\xC3\x9F" "e\nWave \xF0\x9F\x8C\x8A height"},
      // A shared string whose characters turn 16-bit in a CONTINUE record;
      // rich-text runs and phonetic data split over another; a missing shared
      // string; NUMBER, RK (whole and scaled by 100), MULRK, LABEL, formula
      // results as number and as STRING; booleans and errors, as formula
      // results and as constants; a page header's text without its codes, an
      // empty footer; a comment's text over two CONTINUE records, 8-bit then
      // 16-bit, and its author; a record past the stream's end.
      {"tide-gauge.xls", "xls",
       "Tide gauge\nStation\nPegelst\xC3\xA4nde \xE6\xBD\xAE\xE4\xBD\x8D\nEbb\n3.25\n1250\n-7.25\n17\n42\nNeap tide\n"
       "0.5\nSpringflut\nTRUE\n#DIV/0!\nFALSE\n#N/A\nHigh water   of  Tides & Currents\nGauge re\xC3\xAFset\n"
       "Lock keeper"},
      // UTF-16 and Latin-1 text atoms, paragraph and line breaks, a notes
      // page's text deep in drawing containers; a container whose child runs
      // past it ends only its own reading; a CString in a slide is not text,
      // but a master's name, its footer and a comment's author and text are.
      {"pilot-notes.ppt", "ppt",
       "Coastal design\nPilotage office\nPilot notes\n\xC3\x89" "cluse nord\nBoarding at buoy 7\nCaf\xC3\xA9\n"
       "Harbourmaster\nCheck tide\nSpeaker: mind the shoal"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_text(document(c.name), c.extension), c.text) << c.name;

  // A real document's Ethiopic syllables, and those beyond the BMP (U+1E7E0).
  const std::string ethiopic = extract_text(document("AbyssinicaSILTypeSample.doc"), "doc");
  EXPECT_NE(ethiopic.find("\xE1\x88\x80\xE1\x88\x81\xE1\x88\x82"), std::string::npos) << ethiopic;
  EXPECT_NE(ethiopic.find("\xF0\x9E\x9F\xA0"), std::string::npos) << ethiopic;
}

TEST(Readers, Office97BrokenDocumentsGiveValidTextOrNothing) {
  for (const char* extension : {"doc", "xls", "ppt"}) {
    EXPECT_EQ(extract_text("", extension), "");
    EXPECT_EQ(extract_text(std::string(4096, '\0'), extension), "");
    EXPECT_EQ(extract_text("{\\rtf1 not a compound file}", extension), "");
  }
  // Every document cut short, and with bytes overwritten all over it (the
  // sanitizer builds catch a read past a bound); a Word document that is
  // read as a workbook or a presentation.
  for (const char* name : {"storm-log.doc", "Notes_on_CMOS_Access.doc", "tide-gauge.xls", "Test97J.xls",
                           "pilot-notes.ppt", "libsmbios-manager.ppt"}) {
    const std::string bytes = document(name);
    const std::string extension = std::filesystem::path(name).extension().string().substr(1);
    for (std::size_t cut = 512; cut < bytes.size(); cut += bytes.size() / 7) {
      EXPECT_TRUE(is_valid_utf8(extract_text(bytes.substr(0, cut), extension))) << name << " cut at " << cut;
    }
    for (std::size_t step : {97, 251, 509}) {
      std::string broken = bytes;
      for (std::size_t at = 512 + step; at < broken.size(); at += step) broken[at] = static_cast<char>(0xFF - broken[at]);
      EXPECT_TRUE(is_valid_utf8(extract_text(broken, extension))) << name << " broken every " << step;
    }
    for (const char* other : {"doc", "xls", "ppt"}) EXPECT_TRUE(is_valid_utf8(extract_text(bytes, other))) << name;
  }
}

// A compound file of one stream, written by libgsf.
std::string compound_file(const char* stream_name, const std::string& bytes) {
  GsfOutput* memory = gsf_output_memory_new();
  GsfOutfile* outfile = gsf_outfile_msole_new(memory);
  GsfOutput* stream = gsf_outfile_new_child(outfile, stream_name, FALSE);
  gsf_output_write(stream, bytes.size(), reinterpret_cast<const guint8*>(bytes.data()));
  gsf_output_close(stream);
  g_object_unref(stream);
  gsf_output_close(GSF_OUTPUT(outfile));
  g_object_unref(outfile);
  std::string file(reinterpret_cast<const char*>(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory))),
                   static_cast<std::size_t>(gsf_output_size(memory)));
  g_object_unref(memory);
  return file;
}

std::string biff_record(std::uint16_t type, std::uint16_t length, const std::string& data) {
  std::string record{static_cast<char>(type & 0xFF), static_cast<char>(type >> 8), static_cast<char>(length & 0xFF),
                     static_cast<char>(length >> 8)};
  return record + data;
}

TEST(Readers, ExcelSharedStringsEndWhereTheirContinueRecordRunsPastTheStream) {
  using namespace std::string_literals;
  const std::string bof = biff_record(0x0809, 16, "\x00\x06\x05\x00"s + std::string(12, '\0'));
  // Two strings; the second's characters go on in a CONTINUE record.
  const std::string sst = biff_record(0x00FC, 20, "\x02\0\0\0\x02\0\0\0\x04\0\0Reef\x04\0\0Sh"s);
  const std::string label0 = biff_record(0x00FD, 10, std::string(10, '\0'));
  const std::string label1 = biff_record(0x00FD, 10, "\0\0\0\0\0\0\x01\0\0\0"s);
  // A CONTINUE record that claims 200 bytes where 3 are left.
  const std::string cut = biff_record(0x003C, 200, "\0oa"s);
  EXPECT_EQ(extract_text(compound_file("Workbook", bof + sst + cut), "xls"), "");
  const std::string whole = bof + sst + biff_record(0x003C, 3, "\0oa"s) + label0 + label1 + cut;
  EXPECT_EQ(extract_text(compound_file("Workbook", whole), "xls"), "Reef\nShoa");
}

TEST(Readers, Excel95CommentsAndHeadersAreText) {
  using namespace std::string_literals;
  const std::string bof = biff_record(0x0809, 8, "\x00\x05\x10\x00"s + std::string(4, '\0'));
  // A header, its byte count in one byte; a comment whose text goes on in a
  // NOTE record of row 0xFFFF, mid-word; a cell after it.
  const std::string header = biff_record(0x0014, 10, "\x09&CHarbour"s);
  const std::string note = biff_record(0x001C, 12, "\x01\0\x02\0\x0A\0Sluice"s);
  const std::string more = biff_record(0x001C, 10, "\xFF\xFF\0\0\x04\0gate"s);
  const std::string label = biff_record(0x0204, 12, "\x02\0\0\0\x0F\0\x04\0Tide"s);
  EXPECT_EQ(extract_text(compound_file("Book", bof + header + note + more + label), "xls"),
            "Harbour\nSluicegate\nTide");
}

TEST(Readers, Word95TextLiesBetweenItsFibsBounds) {
  using namespace std::string_literals;
  // A Word 6/95 FIB (nFib 0x65): the text from fcMin (32) to fcMac, 8-bit.
  const std::string text = "Old \x93memo\x94\rkept\x07here";
  std::string fib = "\xEC\xA5\x65\x00"s + std::string(28, '\0');
  fib[0x18] = 32;
  fib[0x1C] = static_cast<char>(32 + text.size());
  EXPECT_EQ(extract_text(compound_file("WordDocument", fib + text + "after"), "doc"),
            "Old \xE2\x80\x9Cmemo\xE2\x80\x9D\nkept\nhere");
  // Saved fast (fComplex): another layout of pieces, not read.
  std::string complex = fib;
  complex[0x0A] = 0x04;
  EXPECT_EQ(extract_text(compound_file("WordDocument", complex + text), "doc"), "");
  // Encrypted (fEncrypted): nothing.
  std::string encrypted = fib;
  encrypted[0x0B] = 0x01;
  EXPECT_EQ(extract_text(compound_file("WordDocument", encrypted + text), "doc"), "");
}

TEST(Readers, WordPiecesThatOverlapAreReadOnlyUpToTheStreamsSize) {
  // 200 pieces each claim a million characters from the same 600 bytes on:
  // read whole, with no bound on the text, they would give those bytes and
  // the piece table after them 200 times (287 000 characters).
  const std::string flood = document("piece-flood.doc");
  TextSink sink(std::numeric_limits<std::size_t>::max());
  find_reader("doc")->read(flood, sink, ExtractLimits{}, 0);
  const std::string text = sink.take().text;
  EXPECT_EQ(text.rfind("flood flood", 0), 0u) << text.substr(0, 100);
  EXPECT_LE(text.size(), flood.size());
}

TEST(Readers, RtfDeepNestingIsBounded) {
  std::string rtf = "{\\rtf1 ";
  for (int i = 0; i < 100000; ++i) rtf += '{';
  rtf += "deep";
  for (int i = 0; i < 100000; ++i) rtf += '}';
  rtf += " tail}";
  EXPECT_EQ(extract_text(rtf, "rtf"), "deep tail");
}

TEST(Readers, OtherCharsetsAndBrokenMarkup) {
  // Not UTF-8: the declared charset decides.
  const std::string latin = "<html><head><meta charset=\"iso-8859-1\"></head><body><p>K\xF6ln</p></body></html>";
  EXPECT_EQ(extract_text(latin, "html"), "K\xC3\xB6ln");
  const std::string cyrillic = "<meta charset=\"windows-1251\"><p>\xcf\xf0\xe8\xe2\xe5\xf2</p>";
  EXPECT_EQ(extract_text(cyrillic, "html"), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  const std::string koi8 = "Subject: =?KOI8-R?B?8NLJ18XU?=\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n\xf0\xd2\xc9\xd7\xc5\xd4\r\n";
  EXPECT_EQ(extract_text(koi8, "eml"), "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\r\n");
  EXPECT_EQ(extract_text("<p>one<p>two<div>three &copy; &#x41;", "htm"), "one\ntwo\nthree \xC2\xA9 A");
  // Declared UTF-8 but not: the parser passes the bytes on, the text is made valid.
  const std::string broken = "<meta charset=\"utf-8\"><p>after 6&\x83" "160;pm bar</p>";
  const std::string text = extract_text(broken, "html");
  EXPECT_TRUE(is_valid_utf8(text)) << text;
  EXPECT_NE(text.find("bar"), std::string::npos) << text;
}

TEST(Readers, EmailAttachmentsNestOnlySoDeep) {
  // A message attached to itself, again and again: read down to the bound.
  std::string message = "Subject: level0\r\n\r\nbody0\r\n";
  for (int level = 1; level <= 6; ++level) {
    message = "Subject: level" + std::to_string(level) +
              "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(level) +
              "\"\r\n\r\n--b" + std::to_string(level) +
              "\r\nContent-Type: message/rfc822\r\n\r\n" + message + "\r\n--b" + std::to_string(level) + "--\r\n";
  }
  const std::set<std::string> words = keyword_set(extract_text(message, "eml"));
  EXPECT_TRUE(words.contains("level6"));
  EXPECT_TRUE(words.contains("level3"));
  EXPECT_FALSE(words.contains("level2"));
  EXPECT_FALSE(words.contains("body0"));
}

TEST(Readers, EmailLinesThatAreNoHeaderAreText) {
  // Header blocks holding a line that is no header (the html part of a real
  // message: "Junk html" before the blank line): the line is the start of
  // its part's text, as other parsers read it. In a message nested past the
  // bound, it stays unread like the rest of that message.
  std::string deep = "Subject: deepest\r\nfathom trench\r\n\r\nbody0\r\n";
  for (int level = 1; level <= 4; ++level) {
    deep = "Subject: level" + std::to_string(level) + "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"d" +
           std::to_string(level) + "\"\r\n\r\n--d" + std::to_string(level) + "\r\nContent-Type: message/rfc822\r\n\r\n" +
           deep + "\r\n--d" + std::to_string(level) + "--\r\n";
  }
  const std::string message =
      "From: spammer <office@example.com>\r\nSubject: spammer\r\nMime-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"abcdefghi\"\r\nstray walrus\r\n\r\n"
      "--abcdefghi\r\nContent-Type: text/plain;\r\n        charset=utf-8\r\n\r\nBody with non-ascii\r\n\r\n"
      "--abcdefghi\r\nContent-Type: text/html\r\nJunk html\r\nsecond giraffe: line\r\n\r\n<p>marmot</p>\r\n"
      "--abcdefghi--\r\n";
  const std::string text = extract_text(message, "eml");
  EXPECT_TRUE(is_valid_utf8(text));
  const std::set<std::string> words = keyword_set(text);
  for (const char* word : {"spammer", "body", "stray", "walrus", "junk", "html", "second", "giraffe", "line", "marmot"}) {
    EXPECT_TRUE(words.contains(word)) << word << " in " << text;
  }
  // In the order a reader of the lines shows them: each in its own part.
  EXPECT_LT(text.find("walrus"), text.find("Body")) << text;
  EXPECT_LT(text.find("Body"), text.find("Junk html")) << text;
  EXPECT_LT(text.find("giraffe"), text.find("marmot")) << text;

  const std::set<std::string> nested = keyword_set(extract_text(deep, "eml"));
  EXPECT_TRUE(nested.contains("level4"));
  EXPECT_FALSE(nested.contains("fathom"));
  EXPECT_FALSE(nested.contains("deepest"));
}

std::string corpus_document(const std::string& name) {
  return test::read_file((std::filesystem::path(NORRITH_CORPUS_DIR) / name).string());
}

// A message with a plain-text attachment longer than the 2000 characters a
// text file keeps for its keywords, and a part after it.
std::string message_with_long_attachment() {
  std::string attachment;
  for (int i = 0; i < 600; ++i) attachment += "line" + std::to_string(i) + " of the log\r\n";
  return "Subject: weekly log\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nsee the attached log\r\n"
         "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"run.txt\"\r\n\r\n" +
         attachment + "--b\r\nContent-Type: text/plain\r\n\r\nclosing remarks\r\n--b--\r\n";
}

// The whole text goes on past the keyword part, which stays what
// extract_text gives, up to the byte bound.
TEST(Readers, WholeTextsKeepTheKeywordPartAsItWas) {
  const std::string pdf = corpus_document("license-gpl3.pdf");
  ASSERT_FALSE(pdf.empty());
  const std::string keywords = extract_text(pdf, "pdf");
  const DocumentText whole = extract_document(pdf, "pdf", kDefaultDocumentText);
  EXPECT_EQ(whole.keyword_text(), keywords);
  EXPECT_FALSE(whole.separate);
  EXPECT_GT(whole.text.size(), 30000u);
  EXPECT_NE(whole.text.find("indemnification"), std::string::npos);
  EXPECT_NE(whole.text.find("<https://www.gnu.org/licenses/why-not-lgpl.html>"), std::string::npos);
  EXPECT_EQ(keywords.find("indemnification"), std::string::npos);

  // The bound ends the reading, on a character boundary; below the keyword
  // part it leaves the part whole.
  for (std::size_t bound : {std::size_t{0}, std::size_t{100}, std::size_t{20000}}) {
    SCOPED_TRACE(bound);
    const DocumentText cut = extract_document(pdf, "pdf", bound);
    EXPECT_EQ(cut.keyword_text(), keywords);
    EXPECT_LE(cut.text.size(), std::max(bound + 1, keywords.size()));
    EXPECT_EQ(cut.text, whole.text.substr(0, cut.text.size()));
    EXPECT_TRUE(is_valid_utf8(cut.text));
  }

  // An attachment is read whole into the text but cut for the keywords as
  // before, so the keyword part is held apart.
  const std::string message = message_with_long_attachment();
  const DocumentText mail = extract_document(message, "eml", kDefaultDocumentText);
  EXPECT_TRUE(mail.separate);
  EXPECT_EQ(mail.keyword_text(), extract_text(message, "eml"));
  EXPECT_EQ(mail.keyword_text().find("line599"), std::string::npos);
  EXPECT_NE(mail.text.find("line599 of the log"), std::string::npos);
  EXPECT_NE(mail.text.find("closing remarks"), std::string::npos);
  EXPECT_NE(mail.keyword_text().find("closing remarks"), std::string::npos);
}

// Every sample through the confined workers gives what it gives here: the
// readers need nothing the worker's confinement refuses, and the whole
// text and its keyword part cross the wire as they were.
bool confined_workers_read_every_format() {
  struct Document {
    std::string name, extension, bytes;
  };
  std::vector<Document> documents;
  for (const SampleCase& sample : sample_cases()) documents.push_back({sample.name, sample.extension, document(sample.name)});
  // Charsets that glibc converts with modules it loads on first use.
  documents.push_back({"cyrillic.html", "html",
                       "<html><head><meta charset=\"windows-1251\"></head><body>\xcf\xf0\xe8\xe2\xe5\xf2</body></html>"});
  documents.push_back({"koi8.eml", "eml",
                       "Subject: =?KOI8-R?B?8NLJ18XU?=\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n\xf0\xd2\xc9\xd7\xc5\xd4\r\n"});
  documents.push_back({"japanese.eml", "eml",
                       "Subject: x\r\nContent-Type: text/plain; charset=iso-2022-jp\r\n\r\n\x1b$B$3$s$K$A$O\x1b(B\r\n"});
  documents.push_back({"license-gpl3.pdf", "pdf", corpus_document("license-gpl3.pdf")});
  documents.push_back({"weekly.eml", "eml", message_with_long_attachment()});
  std::vector<std::string> expected;
  std::vector<DocumentText> expected_whole;
  for (const Document& d : documents) {
    expected.push_back(extract_text(d.bytes, d.extension));
    expected_whole.push_back(extract_document(d.bytes, d.extension, kDefaultDocumentText));
  }
  ExtractorOptions options = default_extractor_options();
  options.workers = 2;
  start_extractor_service(options);
  bool ok = true;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const std::string text = extract_text_isolated(documents[i].bytes, documents[i].extension, documents[i].name,
                                                   "/storage/alice.macnt/account.web");
    if (text != expected[i] || text.empty()) {
      std::fprintf(stderr, "%s through the worker: [%s], in this process: [%s]\n", documents[i].name.c_str(),
                   text.c_str(), expected[i].c_str());
      ok = false;
    }
    const DocumentText whole = extract_document_isolated(documents[i].bytes, documents[i].extension,
                                                         documents[i].name, "/storage/alice.macnt/account.web",
                                                         kDefaultDocumentText);
    if (whole.text != expected_whole[i].text || whole.keyword_text() != expected_whole[i].keyword_text() ||
        whole.separate != expected_whole[i].separate) {
      std::fprintf(stderr, "%s: whole text through the worker differs\n", documents[i].name.c_str());
      ok = false;
    }
  }
  return ok;
}

TEST(Readers, ConfinedWorkersReadEveryFormat) {
  EXPECT_EXIT(std::_Exit(confined_workers_read_every_format() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norrith

namespace norrith {
namespace {

TEST(IndexedExtensions, SettingPicksTheExtensionsThatAreRead) {
  struct Case {
    const char* setting;  // nullptr: absent
    std::vector<std::string> read;
    std::vector<std::string> not_read;
  };
  const std::vector<Case> cases = {
      {nullptr, {"docx", "odt", "eml", "md", "txt", "rtf", "doc", "xls", "ppt"}, {"jpg", "exe", ""}},
      {"", {"docx", "odt", "eml"}, {"jpg"}},
      {"docx, xlsx,pptx  PDF .txt\tcsv", {"docx", "xlsx", "pptx", "pdf", "txt", "csv"}, {"odt", "eml", "md", "log"}},
      {"jpg, exe", {"docx", "odt"}, {"jpg", "exe"}},  // no reader named: the default
  };
  for (const Case& c : cases) {
    Config config;
    if (c.setting != nullptr) config.set("indexed_extensions", c.setting);
    const IndexedExtensions indexed(config);
    for (const std::string& extension : c.read) EXPECT_TRUE(indexed.contains(extension)) << c.setting << ": " << extension;
    for (const std::string& extension : c.not_read) EXPECT_FALSE(indexed.contains(extension)) << c.setting << ": " << extension;
  }

  Config old_set;
  old_set.set("indexed_extensions", "docx xlsx pptx txt csv log pdf");
  const IndexedExtensions indexed(old_set);
  EntrySource source;
  source.decoded_name = "Notes.ODT";
  source.meta.emplace();
  source.meta->size = 100;
  source.extract_keywords = true;
  EXPECT_TRUE(entry_extracts_text(source));
  source.indexed = &indexed;
  EXPECT_FALSE(entry_extracts_text(source));
  source.decoded_name = "Report.DOCX";
  EXPECT_TRUE(entry_extracts_text(source));
}

}  // namespace
}  // namespace norrith
