// fetchFilesIndex requests whose known paths the parser could misread:
// encoded and escaped items, duplicates, empty items, a path that is a
// prefix of another, times paired by position, both payload forms and USER
// requests. Each case's response line, "deleted" array of the result file
// and sync log lines are the ones the helper has always given for it.
#include "support/helper_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <sstream>

namespace norrith::testing {
namespace {

// Fixture with a small storage for the account alice: seven files and the folder Reports that
// holds two of them, eight entries in all. A known path that is stored takes one off those eight,
// unless its time makes it count again, so the expected addedCount values follow from this tree.
// Adding or removing an entry here shifts them.
class SyncRequestTest : public ::testing::Test {
 protected:
  SyncRequestTest() {
    storage = tree.path("Accounts/alice.macnt/account.web");
    // The names hold the characters that mean something to a request form or to JSON: a space,
    // quotes, a backslash, UTF-8 letters of two bytes, a plus sign, an ampersand and a percent
    // sign.
    for (const char* path : {"notes.txt", "Reports/budget.csv", "Reports/budget 2024.csv", "say \"hi\"\\x.txt",
                             "r\xC3\xA9sum\xC3\xA9.txt", "a+b&c.txt", "100%.txt"}) {
      TempTree::write_absolute(storage + "/" + path, "x");
    }
    // Fixed times, so that the known times below compare the same way every run.
    for (const char* path : {"notes.txt", "Reports", "Reports/budget.csv"}) {
      // Set only after all files are written, because creating a file in Reports also moves the
      // folder's own modification time. 1700000000 is 2023-11-14 22:13:20 UTC, so known times such
      // as 2000-01-01T00:00:00 differ from it in any time zone.
      tree.set_mtime(std::string("Accounts/alice.macnt/account.web/") + path, 1700000000);
    }
  }

  // Read afresh at each call, since each request leaves its own result. The folder is idx because
  // the tests configure indexdir=idx, although the response names the file as
  // index/sync_files_added.json.
  std::string sync_file() const { return read_file(tree.path("Accounts/alice.macnt/idx/sync_files_added.json")); }

  // The constructor body derives storage from this member. A test's HelperProcess is a local
  // variable, so it is destroyed before the tree it runs on.
  TempTree tree;
  std::string storage;
};

// The "deleted" array of the result file, as its text.
std::string deleted_text(const std::string& file) {
  // The marker is 12 characters long, so skipping it leaves the text from the array's opening
  // bracket to the end of the file, with the brace that closes the object. An empty array
  // therefore reads []} and the expected values end in ]} too.
  std::size_t at = file.rfind("],\"deleted\":");
  return at == std::string::npos ? "<no deleted array>" : file.substr(at + 12);
}

// The log lines of the request and the sync, without their time stamps.
std::string sync_log_lines(const std::string& log) {
  std::istringstream lines(log);
  std::string line, kept;
  while (std::getline(lines, line)) {
    // substr(20) throws on a line shorter than 20 characters, so such lines are dropped first. A
    // line of exactly 20 gives an empty message, which matches none of the words below.
    if (line.size() < 20) continue;
    std::string message = line.substr(20);
    // The three searches are joined by "or", so a line is kept once even when it holds several of
    // the words, as a Received line naming fetchFilesIndex does. The order of the log is kept.
    if (message.find("Received: ") != std::string::npos || message.find("Request: ") != std::string::npos ||
        message.find("fetchFilesIndex") != std::string::npos) {
      kept += message + "\n";
    }
  }
  return kept;
}

// Sends the cases in order to one helper and compares the response, the result file and the log
// for each. In the first case %7C separates items just as a raw bar does, because the value is
// decoded before it is split. That gives eleven items: five are stored, which leaves 8 - 5 = 3
// added, and the other six are reported as deleted.
TEST_F(SyncRequestTest, ReadsKnownPathsAsBefore) {
  // The first case also fixes the decoding of single characters: a plus becomes a space, %2B a
  // plus, and %4, % and %zz stay as written because no two hex digits follow the sign. The byte FF
  // is not valid UTF-8 and comes back as U+FFFD. Its literal is split after \xBD because the b of
  // "byte" is a hex digit and would otherwise join the escape.
  struct Case {
    const char* name;
    // Parameters are split before they are decoded, so a%3Db%26c is the single path a=b&c. Of two
    // knownPaths the later one holds. White space is trimmed at the ends of the whole value only,
    // so " Reports " inside the list keeps its spaces and does not match the stored folder. USER
    // supplies the account when the payload has none; account=alice in the payload wins over USER
    // bob.
    std::string line;      // sent after "<n> "
    // The data value is JSON inside a quoted string, so its quotes are escaped once more than in
    // the result file. The leading number is the case's place in the array: a case inserted in the
    // middle renumbers the response and the Received line of those after it.
    std::string response;  // the whole response line
    // Holds the known paths that are not stored, each once, in the order first named:
    // b|a|notes.txt|b|a|b gives b, then a. Empty items collapse into one empty path. A wholly
    // empty knownPaths is different: it means no known set, so nothing is deleted and all eight
    // rows are sent.
    std::string deleted;   // the result file's "deleted" array
    // The line with new and mtime-updated counts appears in the two cases whose times make a
    // stored path count again. Three stored paths leave 5 new, and 2 of the three are sent again
    // for their time, 7 added in all. With 1999|2000|2001 against one path only the first time has
    // a partner, which gives 7 new and 1 updated.
    std::string log;       // sync_log_lines of this request
  } cases[] = {
      {"query form, encoded items",
      "REQ command=fetchFilesIndex&account=alice&knownPaths=notes.txt%7Cgone%2Bone|r%C3%A9sum%C3%A9.txt|a%2Bb%26c.txt|100%25.txt|say%20%22hi%22%5Cx.txt|bad%FFbyte|cut%4|cut%|plus+space|%zz",
      "1 RESP {data=\"{\\\"addedCount\\\":3,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[\\\"gone+one\\\",\\\"bad\xEF""\xBF""\xBD""byte\\\",\\\"cut%4\\\",\\\"cut%\\\",\\\"plus space\\\",\\\"%zz\\\"]}\";}",
      "[\"gone+one\",\"bad\xEF""\xBF""\xBD""byte\",\"cut%4\",\"cut%\",\"plus space\",\"%zz\"]}",
      "INFO Received: 1 REQ command=fetchFilesIndex&account=alice&knownPaths=notes.txt%7Cgone%2Bone|r%C3%A9sum%C3%A9.txt|a%2Bb%26c.txt|100%25.txt|say%20%22hi%22%5Cx.txt|bad%FFbyte|cut%4|cut%|plus+space|%zz\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 3 added, 6 deleted\n"
      ""},
      {"dictionary form, quoted value with separators",
      "REQ {command=fetchFilesIndex;account=alice;knownPaths=\"notes.txt|semi;colon (x)|Reports\";}",
      "2 RESP {data=\"{\\\"addedCount\\\":6,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[\\\"semi;colon (x)\\\"]}\";}",
      "[\"semi;colon (x)\"]}",
      "INFO Received: 2 REQ {command=fetchFilesIndex;account=alice;knownPaths=\"notes.txt|semi;colon (x)|Reports\";}\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 6 added, 1 deleted\n"
      ""},
      {"duplicates keep their first place",
      "REQ command=fetchFilesIndex&account=alice&knownPaths=b|a|notes.txt|b|a|b",
      "3 RESP {data=\"{\\\"addedCount\\\":7,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[\\\"b\\\",\\\"a\\\"]}\";}",
      "[\"b\",\"a\"]}",
      "INFO Received: 3 REQ command=fetchFilesIndex&account=alice&knownPaths=b|a|notes.txt|b|a|b\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 7 added, 2 deleted\n"
      ""},
      {"empty items",
      "REQ command=fetchFilesIndex&account=alice&knownPaths=|notes.txt|||Reports|",
      "4 RESP {data=\"{\\\"addedCount\\\":6,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[\\\"\\\"]}\";}",
      "[\"\"]}",
      "INFO Received: 4 REQ command=fetchFilesIndex&account=alice&knownPaths=|notes.txt|||Reports|\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 6 added, 1 deleted\n"
      ""},
      {"only a bar",
      "REQ command=fetchFilesIndex&account=alice&knownPaths=|",
      "5 RESP {data=\"{\\\"addedCount\\\":8,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[\\\"\\\"]}\";}",
      "[\"\"]}",
      "INFO Received: 5 REQ command=fetchFilesIndex&account=alice&knownPaths=|\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 8 added, 1 deleted\n"
      ""},
      {"empty value is no known set",
      "REQ command=fetchFilesIndex&account=alice&knownPaths=&knownMtimes=x",
      "6 RESP {data=\"{\\\"addedCount\\\":8,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[]}\";}",
      "[]}",
      "INFO Received: 6 REQ command=fetchFilesIndex&account=alice&knownPaths=&knownMtimes=x\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: full dump, 8 rows\n"
      "INFO fetchFilesIndex: 8 added, 0 deleted\n"
      ""},
      {"prefixes of stored paths",
      "REQ command=fetchFilesIndex&account=alice&knownPaths=note|notes|notes.txt|notes.txt2|Reports/budget|Reports/budget.csv|Reports/budget%202024|Reports|Report",
      "7 RESP {data=\"{\\\"addedCount\\\":5,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[\\\"note\\\",\\\"notes\\\",\\\"notes.txt2\\\",\\\"Reports/budget\\\",\\\"Reports/budget 2024\\\",\\\"Report\\\"]}\";}",
      "[\"note\",\"notes\",\"notes.txt2\",\"Reports/budget\",\"Reports/budget 2024\",\"Report\"]}",
      "INFO Received: 7 REQ command=fetchFilesIndex&account=alice&knownPaths=note|notes|notes.txt|notes.txt2|Reports/budget|Reports/budget.csv|Reports/budget%202024|Reports|Report\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 5 added, 6 deleted\n"
      ""},
      {"times paired by position, later pair wins",
      "REQ command=fetchFilesIndex&account=alice&knownPaths=notes.txt|Reports|Reports/budget.csv|notes.txt|Reports&knownMtimes=2000-01-01T00:00:00|x||2001-01-01T00:00:00",
      "8 RESP {data=\"{\\\"addedCount\\\":7,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[]}\";}",
      "[]}",
      "INFO Received: 8 REQ command=fetchFilesIndex&account=alice&knownPaths=notes.txt|Reports|Reports/budget.csv|notes.txt|Reports&knownMtimes=2000-01-01T00:00:00|x||2001-01-01T00:00:00\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 5 new + 2 mtime-updated paths to ship\n"
      "INFO fetchFilesIndex: 7 added, 0 deleted\n"
      ""},
      {"fewer paths than times",
      "REQ command=fetchFilesIndex&account=alice&knownPaths=Reports/budget.csv&knownMtimes=1999|2000|2001",
      "9 RESP {data=\"{\\\"addedCount\\\":8,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[]}\";}",
      "[]}",
      "INFO Received: 9 REQ command=fetchFilesIndex&account=alice&knownPaths=Reports/budget.csv&knownMtimes=1999|2000|2001\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 7 new + 1 mtime-updated paths to ship\n"
      "INFO fetchFilesIndex: 8 added, 0 deleted\n"
      ""},
      {"later parameter wins, white space around values",
      "REQ command=fetchFilesIndex&account=alice&knownPaths=gone&knownPaths= notes.txt | Reports |x ",
      "10 RESP {data=\"{\\\"addedCount\\\":8,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[\\\"notes.txt \\\",\\\" Reports \\\",\\\"x\\\"]}\";}",
      "[\"notes.txt \",\" Reports \",\"x\"]}",
      "INFO Received: 10 REQ command=fetchFilesIndex&account=alice&knownPaths=gone&knownPaths= notes.txt | Reports |x\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 8 added, 3 deleted\n"
      ""},
      {"raw tab and encoded control characters",
      "REQ command=fetchFilesIndex&account=alice&knownPaths=tab\x09""here|new%0Aline|cr%0D|nul%00x|notes.txt",
      "11 RESP {data=\"{\\\"addedCount\\\":7,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[\\\"tab\\\\there\\\",\\\"new\\\\nline\\\",\\\"cr\\\\r\\\",\\\"nul\\\\u0000x\\\"]}\";}",
      "[\"tab\\there\",\"new\\nline\",\"cr\\r\",\"nul\\u0000x\"]}",
      "INFO Received: 11 REQ command=fetchFilesIndex&account=alice&knownPaths=tab\\there|new%0Aline|cr%0D|nul%00x|notes.txt\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 7 added, 4 deleted\n"
      ""},
      {"USER with query payload",
      "USER alice REQ command=fetchFilesIndex&knownPaths=notes.txt|gone%7Cgone2|gone",
      "12 RESP {data=\"{\\\"addedCount\\\":7,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[\\\"gone\\\",\\\"gone2\\\"]}\";}",
      "[\"gone\",\"gone2\"]}",
      "INFO Received: 12 USER alice REQ command=fetchFilesIndex&knownPaths=notes.txt|gone%7Cgone2|gone\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 7 added, 2 deleted\n"
      ""},
      {"USER with dictionary payload",
      "USER 'alice' REQ \"{command=fetchFilesIndex;knownPaths=notes.txt|x y}\"",
      "13 RESP {data=\"{\\\"addedCount\\\":7,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[\\\"x y\\\"]}\";}",
      "[\"x y\"]}",
      "INFO Received: 13 USER 'alice' REQ \"{command=fetchFilesIndex;knownPaths=notes.txt|x y}\"\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 7 added, 1 deleted\n"
      ""},
      {"USER whose payload names the account",
      "USER bob REQ command=fetchFilesIndex&account=alice&knownPaths=zz",
      "14 RESP {data=\"{\\\"addedCount\\\":8,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[\\\"zz\\\"]}\";}",
      "[\"zz\"]}",
      "INFO Received: 14 USER bob REQ command=fetchFilesIndex&account=alice&knownPaths=zz\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 8 added, 1 deleted\n"
      ""},
      {"encoded equals and ampersand inside a path",
      "REQ command=fetchFilesIndex&account=alice&knownPaths=a%3Db%26c|a+b%26c.txt&knownMtimes=%7C",
      "15 RESP {data=\"{\\\"addedCount\\\":8,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\",\\\"deleted\\\":[\\\"a=b&c\\\",\\\"a b&c.txt\\\"]}\";}",
      "[\"a=b&c\",\"a b&c.txt\"]}",
      "INFO Received: 15 REQ command=fetchFilesIndex&account=alice&knownPaths=a%3Db%26c|a+b%26c.txt&knownMtimes=%7C\n"
      "INFO Request: command=fetchFilesIndex account=alice\n"
      "INFO fetchFilesIndex for alice\n"
      "INFO fetchFilesIndex: 8 added, 2 deleted\n"
      ""},
  };
  // Started after the fixture has completed the tree, and shared by all cases, so the log grows
  // from one case to the next.
  HelperProcess helper(tree.root(), "indexdir=idx\n");
  int n = 0;
  for (const Case& c : cases) {
    // Counts from 1, in step with the numbers written into the expected responses and log lines.
    std::string token = std::to_string(++n);
    // Taken before the request, so that the substr below cuts off what earlier cases logged.
    std::size_t log_before = helper.log().size();
    std::string response = helper.request(token + " " + c.line);
    // Has to be read before the next request, which writes its own result to the same path.
    std::string deleted = deleted_text(sync_file());
    std::string log = sync_log_lines(helper.log().substr(log_before));
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
    // which case failed.
    EXPECT_EQ(response, c.response) << c.name;
    EXPECT_EQ(deleted, c.deleted) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
  }
}

}  // namespace
}  // namespace norrith::testing

namespace norrith::testing {
namespace {

// A line of several megabytes: every known path that is not stored comes
// back once, in the order first named, whatever its neighbours.
TEST_F(SyncRequestTest, ReadsAVeryLongKnownList) {
  std::string known, expected_deleted = "\\\"\\\"";  // the empty item, first named after the first path
  // Builds about six megabytes of list and, beside it, the deleted array as the response should
  // carry it, with escaped quotes.
  for (int i = 0; i < 200000; ++i) {
    // The number i makes each path distinct, while i % 251 gives neighbouring paths different
    // folders.
    std::string path = "deep/folder-" + std::to_string(i % 251) + "/file " + std::to_string(i) + ".txt";
    std::string encoded = path;
    // The path has exactly one space. Odd items send it as a plus and even ones as %20, and both
    // must come back as a space.
    encoded.replace(encoded.find(' '), 1, i % 2 ? "+" : "%20");
    known += encoded + "|";
    // Happens for i = 0, 1000, 2000 and so on, 200 times. The two bars after the repeated path
    // enclose the empty item, and none of these additions may change the expected array after the
    // first round.
    if (i % 1000 == 0) known += "notes.txt|" + encoded + "||";  // stored, repeated, empty
    // For i = 0 the list starts with the path, notes.txt, the path again and the empty item. The
    // path is therefore put in front of the empty item already in the string, and later paths go
    // behind it.
    if (i == 0) {
      expected_deleted = "\\\"" + path + "\\\"," + expected_deleted;
    } else {
      expected_deleted += ",\\\"" + path + "\\\"";
    }
  }
  // Ends the list without a bar, so a stored path is also tested as the last item.
  known += "Reports";
  HelperProcess helper(tree.root(), "indexdir=idx\nloglevel=1\n");
  std::string response = helper.request("1 REQ command=fetchFilesIndex&account=alice&knownPaths=" + known);
  // Stored and not known: the six files and folder besides notes.txt and Reports.
  EXPECT_EQ(response.substr(0, 120), ("1 RESP {data=\"{\\\"addedCount\\\":6,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\","
                                       "\\\"deleted\\\":[" + expected_deleted + "]}\";}").substr(0, 120));
  // Compares the whole text as a plain condition, because EXPECT_EQ would print megabytes on a
  // mismatch. The comparison of the first 120 characters above shows the start of the difference
  // when it lies there.
  EXPECT_TRUE(response == "1 RESP {data=\"{\\\"addedCount\\\":6,\\\"addedFile\\\":\\\"index/sync_files_added.json\\\","
                          "\\\"deleted\\\":[" + expected_deleted + "]}\";}");
  // The marker "deleted":[ is 11 characters long and its bracket is skipped with it, so the
  // bracket is put back in front. Both sides then run to the closing ]} and the file must hold the
  // same array as the response.
  EXPECT_EQ(deleted_text(sync_file()), "[" + response_json_text(response).substr(
                                                response_json_text(response).find("\"deleted\":[") + 11));
}

}  // namespace
}  // namespace norrith::testing
