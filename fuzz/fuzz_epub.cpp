// Fuzzes the EPUB reader: the first input byte picks the member that
// carries the rest (the container, the package document or a chapter);
// the others are those of a well-formed book.
#include "archive_for_fuzzing.h"
#include "index/extract.h"
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kContainer =
    R"(<container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>)"
    R"(<rootfile full-path="OEBPS/book.opf"/></rootfiles></container>)";
constexpr std::string_view kPackage =
    R"(<package xmlns="http://www.idpf.org/2007/opf"><metadata><title>T</title></metadata>)"
    R"(<manifest><item id="a" href="a.xhtml"/></manifest><spine><itemref idref="a"/></spine></package>)";
constexpr std::string_view kChapter = "<html><body><p>chapter</p></body></html>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::pair<std::string, std::string_view>> members = {
      {"META-INF/container.xml", kContainer}, {"OEBPS/book.opf", kPackage}, {"OEBPS/a.xhtml", kChapter}};
  members[data[0] % 3].second = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string document = fuzzing::make_archive(members);
  if (document.empty()) return 0;
  std::string text = norrith::extract_text(document, "epub");
  if (!norrith::is_valid_utf8(text)) std::abort();
  return 0;
}
