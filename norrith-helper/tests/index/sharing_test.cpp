// Tests of sidecar reading: access list, access key, locks with expiry,
// namespace prefixes, Unicode classes, size and time limits.
#include "index/sharing.h"
#include "beneath.h"
#include "index/test_files.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace norrith {
namespace {

using test::TempDir;
using test::write_file;

// Reads the sidecar `name` in the folder `dir` as the walk does.
SharingMetadata read_in(const TempDir& dir, const char* name) {
  // The temporary directory serves both as the storage root and as the folder: its own descriptor
  // is passed with an empty relative path, so `name` is looked up directly in it.
  StorageRoot storage(dir.file(""), LinkRule::kStorage);
  return read_sharing_metadata(storage, storage.fd(), "", name);
}

// Each call gets its own directory, so several calls in one test cannot see each other's sidecar.
// The fixed name matters to the time limit test, which looks for it in the log.
SharingMetadata read_sidecar(const std::string& text) {
  TempDir dir;
  write_file(dir.file("entry.docx.meta"), text);
  return read_in(dir, "entry.docx.meta");
}

// The body need not be well-formed XML. Tests also pass bare text, undeclared prefixes and
// mismatched tags, because the reader searches for patterns.
std::string wrap(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<meta>\n" + body + "\n</meta>\n";
}

// Only two of the three entries come out: the rights of "bob" are trimmed from " rw " to "rw", and
// "eve" is dropped because her rights are empty.
const char* const kAcl =
    "<ACL>\n"
    "  <subKey key=\"anyone\">read</subKey>\n"
    "  <subKey key=\"bob\" type=\"user\"> rw </subKey>\n"
    "  <subKey key=\"eve\"></subKey>\n"
    "</ACL>";

// --- access list ---------------------------------------------------------------

TEST(ReadSharingMetadata, AccessListEntriesWithRights) {
  SharingMetadata meta = read_sidecar(wrap(kAcl));
  // Entries keep the order of the file, and the extra type attribute of "bob" leaves no trace.
  EXPECT_EQ(meta.acl, R"([{"identity":"anyone","rights":"read"},{"identity":"bob","rights":"rw"}])");
  EXPECT_EQ(meta.access_key, "");
  EXPECT_EQ(meta.locks, "[]");
}

TEST(ReadSharingMetadata, NamespacePrefixesGiveTheSameAccessList) {
  // Prefixes need not be declared nor agree between a list and its entries: ns_2 stands inside x
  // here. Rights of only a space and a tab count as empty, so "eve" is dropped again.
  SharingMetadata meta = read_sidecar(wrap(
      "<x:ACL><x:subKey key=\"anyone\">read</x:subKey><ns_2:subKey key=\"bob\"> rw </ns_2:subKey>"
      "<x:subKey key=\"eve\"> \t </x:subKey></x:ACL>"));
  EXPECT_EQ(meta.acl, R"([{"identity":"anyone","rights":"read"},{"identity":"bob","rights":"rw"}])");
}

TEST(ReadSharingMetadata, OnlyTheFirstAccessListCounts) {
  // The first closing element ends the search, so "mallory" from the second list must not be added
  // to the result.
  SharingMetadata meta = read_sidecar(
      wrap(std::string(kAcl) + "\n<ACL><subKey key=\"mallory\">admin</subKey></ACL>"));
  EXPECT_EQ(meta.acl, R"([{"identity":"anyone","rights":"read"},{"identity":"bob","rights":"rw"}])");
}

TEST(ReadSharingMetadata, NoAccessListGivesEmptyArray) {
  // A sidecar that can be read but holds no list gives "[]", even when the file is empty. The
  // empty string is kept for sidecars that cannot be read.
  EXPECT_EQ(read_sidecar(wrap("<other/>")).acl, "[]");
  EXPECT_EQ(read_sidecar("").acl, "[]");
  EXPECT_EQ(read_sidecar(wrap("<ACL></ACL>")).acl, "[]");
}

TEST(ReadSharingMetadata, JsonStringsAreEscapedAndUtf8Stays) {
  SharingMetadata meta = read_sidecar(wrap(
      "<ACL><subKey key=\"j\xC3\xBCrgen\\x\">read\twrite \xE2\x9C\x93</subKey></ACL>"));
  // The single backslash is doubled and the tab inside the rights becomes \t, as trimming touches
  // only the ends. The UTF-8 bytes pass through unescaped.
  EXPECT_EQ(meta.acl, "[{\"identity\":\"j\xC3\xBCrgen\\\\x\",\"rights\":\"read\\twrite \xE2\x9C\x93\"}]");
}

// --- the Unicode classes behind \s and \w ------------------------------------

TEST(ReadSharingMetadata, WhiteSpaceClassIncludesNextLineAndVerticalTab) {
  // U+0085, U+000B and U+3000 are White_Space.
  SharingMetadata meta = read_sidecar(wrap(
      "<ACL><subKey\xC2\x85key=\"anyone\">read</subKey><subKey\x0Bkey=\"bob\">rw</subKey>"
      "<subKey\xE3\x80\x80key=\"ann\">r</subKey></ACL>"));
  // Finding all three entries shows that each of these characters can separate the element name
  // from its attribute.
  EXPECT_EQ(meta.acl,
            R"([{"identity":"anyone","rights":"read"},{"identity":"bob","rights":"rw"},)"
            R"({"identity":"ann","rights":"r"}])");

  // Rights are trimmed of Unicode white space too.
  EXPECT_EQ(read_sidecar(wrap("<ACL><subKey key=\"a\">\xC2\x85rw\xC2\xA0</subKey></ACL>")).acl,
            R"([{"identity":"a","rights":"rw"}])");
}

// Opening and closing prefixes may differ, as the list closed by x shows. With the prefix a-b the
// list is not recognised, so its valid entry is not collected either. For a lock attribute the
// match can start after the hyphen, which is why a-b="2" is stored as "b".
TEST(ReadSharingMetadata, WordClassCoversMarksDigitsConnectorsAndJoinControls) {
  // Namespace prefixes of letters of any script, combining marks, digits,
  // connector punctuation and join controls.
  SharingMetadata meta = read_sidecar(wrap(
      "<\xCE\xB1\xCC\x81_1\xE2\x80\x8D\xE2\x80\xBF:ACL>"
      "<\xD9\xA3n:subKey key=\"anyone\">read</e\xCC\x81:subKey>"
      "</x:ACL>"));
  EXPECT_EQ(meta.acl, R"([{"identity":"anyone","rights":"read"}])");

  // A prefix with a character outside the class is not a prefix.
  EXPECT_EQ(read_sidecar(wrap("<a-b:ACL><subKey key=\"anyone\">read</subKey></a-b:ACL>")).acl, "[]");

  // Lock attribute names use the same class.
  EXPECT_EQ(read_sidecar(wrap("<locks><elem x\xE2\x80\x8Cy=\"1\" a-b=\"2\"></elem></locks>")).locks,
            "[{\"b\":\"2\",\"x\xE2\x80\x8Cy\":\"1\"}]");
}

// --- access key --------------------------------------------------------------------

TEST(ReadSharingMetadata, AccessKeyNeedsTheMarker) {
  // The marker is the text accessPwd anywhere in the file, not a particular element: the cases
  // below have it as a tag, as element content and as bare text.
  EXPECT_EQ(read_sidecar(wrap("<key>  s3cret  </key>")).access_key, "");
  EXPECT_EQ(read_sidecar(wrap("<accesspwd/><key>s3cret</key>")).access_key, "");  // case counts
  EXPECT_EQ(read_sidecar(wrap("<accessPwd/>\n<key>  s3cret  </key>")).access_key, "s3cret");
  // The key element is searched in the whole file, also before the marker.
  EXPECT_EQ(read_sidecar(wrap("<ns:key type=\"x\">\n k1 \n</ns:key><other>accessPwd</other>")).access_key, "k1");
  EXPECT_EQ(read_sidecar(wrap("<accessPwd/><key></key>")).access_key, "");
  EXPECT_EQ(read_sidecar(wrap("<accessPwd/><key>   </key>")).access_key, "");
  // The first key element wins; a longer name opens it too but needs "</key>" to close.
  EXPECT_EQ(read_sidecar(wrap("accessPwd <key>one</key><key>two</key>")).access_key, "one");
  // The attempt at <keyring> finds no "</key>" directly after its text, so the search moves on to
  // the next element and gives "two".
  EXPECT_EQ(read_sidecar(wrap("accessPwd <keyring>one</keyring><key>two</key>")).access_key, "two");
  EXPECT_EQ(read_sidecar(wrap("accessPwd <keyring>one</key>")).access_key, "one");
}

// --- locks --------------------------------------------------------------------------

TEST(ReadSharingMetadata, LockAttributesAndOwnerSortedByName) {
  // Attributes and the owner element end up in one object with sorted names, so type comes last
  // although it is written first.
  SharingMetadata meta = read_sidecar(wrap(
      "<locks>\n  <elem type=\"write\" id=\"7\">\n    <owner>  ann  </owner>\n  </elem>\n</locks>"));
  EXPECT_EQ(meta.locks, R"([{"id":"7","owner":"ann","type":"write"}])");
}

TEST(ReadSharingMetadata, LockNamespacesRepeatsAndOwnerAttribute) {
  // Of a repeated attribute the last value wins, so id is "2". An empty attribute is kept, and an
  // owner element replaces an owner attribute, which otherwise stays.
  SharingMetadata meta = read_sidecar(wrap(
      "<d:locks><d:elem id=\"1\" id=\"2\" owner=\"attr\" note=\"\"><d:owner>elem</d:owner></d:elem>"
      "<d:elem owner=\"kept\" scope=\"a b\"></d:elem></d:locks>"));
  EXPECT_EQ(meta.locks,
            R"([{"id":"2","note":"","owner":"elem"},{"owner":"kept","scope":"a b"}])");
}

TEST(ReadSharingMetadata, ElementWithoutAttributesOrOwnerIsLeftOut) {
  // Both elements match, since a space or a line break follows the name, but text content alone
  // does not make a lock.
  EXPECT_EQ(read_sidecar(wrap("<locks><elem >text</elem><elem\n></elem></locks>")).locks, "[]");
  EXPECT_EQ(read_sidecar(wrap("<locks></locks>")).locks, "[]");
  EXPECT_EQ(read_sidecar(wrap("<nolocks/>")).locks, "[]");
  // <elem> without white space after the name does not match at all.
  EXPECT_EQ(read_sidecar(wrap("<locks><elem><owner>x</owner></elem></locks>")).locks, "[]");
  // An owner element alone keeps the lock, even when empty.
  EXPECT_EQ(read_sidecar(wrap("<locks><elem  ><owner> </owner></elem></locks>")).locks,
            R"([{"owner":""}])");
}

TEST(ReadSharingMetadata, ExpiredLocksAreDropped) {
  // Only times that can be parsed and have passed drop a lock: "old", and "plus", which reads as
  // the year 999. The values of "dashes", "short" (five time digits) and "badday" (30 February) do
  // not parse, so these locks stay, even with a year long past.
  SharingMetadata meta = read_sidecar(wrap(
      "<locks>"
      "<elem id=\"old\" expires=\"20000101T000000\"></elem>"
      "<elem id=\"future\" expires=\"29991231T235959Z\"></elem>"
      "<elem id=\"dashes\" expires=\"2099-01-01T00:00:00\"></elem>"
      "<elem id=\"short\" expires=\"20000101T00000\"></elem>"
      "<elem id=\"plus\" expires=\"+999+1+1T+0+0+0\"></elem>"
      "<elem id=\"badday\" expires=\"20230230T000000\"></elem>"
      "</locks>"));
  EXPECT_EQ(meta.locks,
            R"([{"expires":"29991231T235959Z","id":"future"},{"expires":"2099-01-01T00:00:00","id":"dashes"},)"
            R"({"expires":"20000101T00000","id":"short"},{"expires":"20230230T000000","id":"badday"}])");
}

TEST(ParseCompactTime, Rules) {
  using namespace std::chrono;
  // The first 15 characters are read as fields of fixed width: four for the year, two each for
  // month and day, a T, then two each for hour, minute and second.
  EXPECT_EQ(parse_compact_time("20240315T120000"), sys_days(2024y / March / 15) + 12h);
  EXPECT_EQ(parse_compact_time("20240315T120000Z"), sys_days(2024y / March / 15) + 12h);
  // Whatever follows the seconds is ignored, an offset included, so the result stays 12:00 and is
  // not shifted to 07:00.
  EXPECT_EQ(parse_compact_time("20240315T120000+05:00 ignored"), sys_days(2024y / March / 15) + 12h);
  EXPECT_EQ(parse_compact_time("20240229T235959"), sys_days(2024y / February / 29) + 23h + 59min + 59s);
  // A plus sign may fill the first place of a field: the text splits into +999, +1, +1, T, +0, +0,
  // +0.
  EXPECT_EQ(parse_compact_time("+999+1+1T+0+0+0"), sys_days(year(999) / January / 1));
  EXPECT_EQ(parse_compact_time("00000101T000000"), sys_days(year(0) / January / 1));
  EXPECT_EQ(parse_compact_time("2024031"), std::nullopt);
  EXPECT_EQ(parse_compact_time("2024-03-15T12:00:00"), std::nullopt);
  EXPECT_EQ(parse_compact_time("20230229T000000"), std::nullopt);  // not a leap year
  EXPECT_EQ(parse_compact_time("20241301T000000"), std::nullopt);
  EXPECT_EQ(parse_compact_time("20240100T000000"), std::nullopt);
  EXPECT_EQ(parse_compact_time("20240101T240000"), std::nullopt);
  EXPECT_EQ(parse_compact_time("20240101T006000"), std::nullopt);
  EXPECT_EQ(parse_compact_time("20240101T000060"), std::nullopt);
  EXPECT_EQ(parse_compact_time("20240101 000000"), std::nullopt);
  // The month field is "+1" and the day "01". The cases after it show that a space, a sign without
  // a digit and a minus are refused.
  EXPECT_EQ(parse_compact_time("2024+101T000000"), sys_days(2024y / January / 1));
  EXPECT_EQ(parse_compact_time("2024 301T000000"), std::nullopt);
  EXPECT_EQ(parse_compact_time("2024+ 01T000000"), std::nullopt);
  EXPECT_EQ(parse_compact_time("2024++01T000000"), std::nullopt);
  EXPECT_EQ(parse_compact_time("-0240101T000000"), std::nullopt);
  // The two bytes of one letter fill the month field, so the length is right but the digits are
  // not. The literal is split because the hex escape would otherwise take in the following "01".
  EXPECT_EQ(parse_compact_time("2024\xC3\xA9" "01T000000"), std::nullopt);
}

// --- unreadable and oversized sidecars -------------------------------------------------

TEST(ReadSharingMetadata, SidecarNotUtf8GivesEmptyAcl) {
  // One invalid byte in an unrelated note discards the whole sidecar, including a list and a key
  // that would otherwise be read.
  SharingMetadata meta = read_sidecar(wrap(std::string(kAcl) + "<accessPwd/><key>k</key><note>\xFF</note>"));
  EXPECT_EQ(meta.acl, "");
  EXPECT_EQ(meta.access_key, "");
  // Locks are "[]" here as well, so only the empty acl tells an unreadable sidecar from one
  // without entries.
  EXPECT_EQ(meta.locks, "[]");
}

TEST(ReadSharingMetadata, MissingSidecarGivesEmptyAcl) {
  TempDir dir;
  SharingMetadata meta = read_in(dir, "absent.meta");
  EXPECT_EQ(meta.acl, "");
  EXPECT_EQ(meta.access_key, "");
  EXPECT_EQ(meta.locks, "[]");
  // A folder with a sidecar's name exists but cannot be read as a file, and counts the same as a
  // missing one.
  std::filesystem::create_directory(dir.file("folder.meta"));
  SharingMetadata folder = read_in(dir, "folder.meta");
  EXPECT_EQ(folder.acl, "");
}

TEST(ReadSharingMetadata, SidecarOverFourMebibytesCountsAsUnreadable) {
  std::string text = wrap(kAcl);
  // Trailing spaces fill the text to exactly 4194304 bytes, which is still read. One byte more
  // gives an empty acl, although the list stands at the start: an oversized file is not read in
  // part.
  std::string at_limit = text + std::string((std::size_t{4} << 20) - text.size(), ' ');
  EXPECT_EQ(read_sidecar(at_limit).acl,
            R"([{"identity":"anyone","rights":"read"},{"identity":"bob","rights":"rw"}])");
  EXPECT_EQ(read_sidecar(at_limit + " ").acl, "");
}

TEST(ReadSharingMetadata, PathologicalSidecarIsCutShortByTheTimeLimit) {
  // Many openings without a closing element make each search quadratic.
  std::string text = "accessPwd";
  while (text.size() < (std::size_t{4} << 20) - 64) text += "<ACL><locks><key ";
  // The text stays below the size limit, as the loop stops within 17 bytes of 4194240; otherwise
  // the file would be refused before any search. The capture must exist before the read that logs
  // the warning.
  testing::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  SharingMetadata meta = read_sidecar(text);
  EXPECT_TRUE(log.contains("WARN Sidecar ")) << log.text();
  EXPECT_TRUE(log.contains("entry.docx.meta: a pattern match ran out of time, sharing fields may be incomplete\n"));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A search that runs out of time leaves the value of a search without matches, so acl is "[]"
  // and not the empty string of an unreadable sidecar.
  EXPECT_EQ(meta.acl, "[]");
  EXPECT_EQ(meta.access_key, "");
  EXPECT_EQ(meta.locks, "[]");
  std::printf("pathological 4 MiB sidecar: %.2f s\n", seconds);
  EXPECT_LT(seconds, 30.0);
}

TEST(ReadSharingMetadata, LongHarmlessListsAreReadWhole) {
  // Thousands of matches in one list, each search restarting after every
  // match: none may be lost or read twice, and none runs out of time.
  constexpr int kEntries = 6000;  // about 2.9 MB, under the sidecar size limit
  // The same 200 characters serve as the rights of each access entry and as the owner of each
  // lock.
  const std::string owner(200, 'o');
  std::string acl = "<ACL>";
  std::string locks = "<locks>";
  for (int i = 0; i < kEntries; ++i) {
    acl += "<subKey key=\"user" + std::to_string(i) + "\">" + owner + "</subKey>\n";
    locks += "<elem id=\"" + std::to_string(i) + "\" scope=\"exclusive\"><owner>" + owner + "</owner></elem>";
  }
  testing::LogCapture log;
  SharingMetadata meta = read_sidecar(wrap(acl + "</ACL>" + locks + "</locks>"));
  std::size_t acl_entries = 0, lock_entries = 0;
  // Each quoted name occurs once per entry, so its occurrences count the entries. Stepping `at`
  // forward by one keeps the next search from finding the same place again.
  for (std::size_t at = 0; (at = meta.acl.find("\"identity\"", at)) != std::string::npos; ++at) ++acl_entries;
  for (std::size_t at = 0; (at = meta.locks.find("\"scope\"", at)) != std::string::npos; ++at) ++lock_entries;
  EXPECT_EQ(acl_entries, static_cast<std::size_t>(kEntries));
  EXPECT_EQ(lock_entries, static_cast<std::size_t>(kEntries));
  // The last entry is checked by name, since a count alone would not show which entries were read.
  EXPECT_NE(meta.acl.find("\"identity\":\"user5999\""), std::string::npos);
  EXPECT_FALSE(log.contains("ran out of time")) << log.text();
}

TEST(ReadSharingMetadata, ConcurrentCallsShareTheCompiledPatterns) {
  TempDir dir;
  std::string path = dir.file("shared.meta");
  write_file(path, wrap(std::string(kAcl) + "<accessPwd/><key>k</key><locks><elem id=\"1\"/></elem></locks>"));
  // This read finishes before any thread starts and gives the value that the 800 concurrent reads
  // are compared with.
  const SharingMetadata expected = read_in(dir, "shared.meta");
  EXPECT_EQ(expected.locks, R"([{"id":"1"}])");
  // Each thread writes only its own element, so the counters need neither a lock nor atomics.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads run; the rest is shared
    // by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        SharingMetadata meta = read_in(dir, "shared.meta");
        if (meta.acl != expected.acl || meta.access_key != expected.access_key || meta.locks != expected.locks) {
          ++mismatches[t];
        }
      }
    });
  }
  // All threads must be joined before the counters are read and before the locals they refer to go
  // away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace norrith
