// The watcher's differential test: generation, application, settling,
// comparison and shrinking of operation sequences.
#include "support/differential.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "config.h"
#include "index/db.h"
#include "index/indexer.h"
#include "index/store.h"
#include "json.h"
#include "support/helper_process.h"
#include "support/temp_tree.h"
#include "support/test_hub.h"
#include "watcher/notifier.h"

namespace fs = std::filesystem;

namespace norrith::testing::differential {

namespace {

using namespace std::chrono_literals;

// Three accounts: two of the main domain and one of another domain, so that
// moves cross accounts and domains.
struct AccountPlace {
  const char* name;       // as requests and the hub name it
  const char* directory;  // below the base directory
};
// The position here is the account number that an Operation carries in `account` and `to_account`,
// so a new order changes what a seed or a recorded sequence does. The hub news is looked up under
// exactly these names.
constexpr AccountPlace kAccounts[] = {
    {"alice", "Accounts/alice.macnt"},
    {"bob", "Accounts/bob.macnt"},
    {"carol@other.test", "Domains/other.test/Accounts/carol.macnt"},
};
// Must equal the number of entries above: every loop over the accounts indexes the table up to it.
// The moves across accounts also count on three, since they add 1 or 2 and take the remainder by
// this number to land on one of the other two.
constexpr int kAccountCount = 3;

// The fresh walk writes its index here, beside the storage, never inside it.
constexpr const char* kFreshIndexDir = "fresh-index";

// How long the watcher may take to announce a settle marker. A bound on a
// wait, never a judgement: a marker that does not come is reported as such.
constexpr auto kMarkerBound = 30s;

// generate() filters this list in order and draws from the result by position, so adding or moving
// a word changes the sequence each seed gives. A word needs a branch in make() to be drawn and one
// in apply() to have an effect. The `name_*` words are no steps: they only widen what new_name()
// may choose.
const std::vector<std::string> kOperations = {
    "create",       "create_top",   "append",          "write_open",    "overwrite",        "truncate",
    "delete",       "rmtree",       "rename_file",     "move_file",     "move_file_across", "rename_dir",
    "move_dir",     "move_dir_top", "move_dir_across", "mkdir_p",       "mkdir_top",        "mkdir_private",
    "sidecar_file", "sidecar_dir",  "chmod_hide",      "link_file",     "link_dir",         "document",
    "settle",       "name_dollar",  "name_dot",        "name_nonascii", "name_undecodable", "name_skipped",
};

// The words the watcher does not converge on yet, each with the variants it
// fails on ("*": all of them). `make test` leaves them out; `make stress`
// runs every word. Remove an entry once its sequences converge.
const std::vector<std::pair<std::string, std::string>> kHeldBack = {};

// The documents copied in, small real files.
const char* const kDocuments[] = {"quarterly-report.docx", "greek-messages.pdf", "greek-messages.docx",
                                  "notizen-umlaute.txt"};

// Drawn by position in words(), so the order of the list is part of what a seed means.
const char* const kWords[] = {"harbour", "ledger", "tide", "lantern", "mooring", "ferry", "anchor",
                              "quay",    "gull",   "net",  "sail",    "rope",    "buoy",  "keel"};

// Names of each kind that the `name_*` words let in.
const std::map<std::string, std::vector<std::string>> kOddNames = {
    {"name_dollar", {"$tmp.txt", "$trash", "$draft~.txt"}},
    {"name_dot", {".hidden.txt", "a.b.c.txt", "ends-with-dot.", ".config"}},
    {"name_nonascii", {"Übersicht.txt", "日本語メモ.txt", "naïve café", "Ελληνικά.md"}},
    {"name_undecodable", {"bad\xff\xfe.txt", "latin1-caf\xe9.txt", "half\xc3"}},
    {"name_skipped", {"profile.vcf", "pubcal", "notes.meta"}},
};

bool has(const std::set<std::string>& set, const std::string& word) { return set.count(word) != 0; }

// Appends a path's bytes for a person: control bytes and bytes that are not
// part of valid UTF-8 as \xNN.
void append_readable(std::string& out, std::string_view bytes) {
  auto hex = [&](unsigned char byte) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
    out += buffer;
  };
  // The header has no increment because the stride varies: a whole character when it is valid, one
  // byte when it is not. In "caf\xe9.txt" the 0xe9 claims three bytes, but the '.' after it is no
  // continuation byte, so only 0xe9 is escaped and reading goes on at the '.'.
  for (std::size_t i = 0; i < bytes.size();) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    // The length that the lead byte announces: 0xc3 gives 2, because 0xc3 >> 5 is 6. A stray
    // continuation byte (0x80 to 0xbf) and 0xff match no pattern and give 0, which counts as
    // invalid.
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xe  ? 3
                         : (byte >> 3) == 0x1e ? 4
                                               : 0;
    // Checked before the continuation bytes are read, so a name that ends inside a character stays
    // in bounds: for "half\xc3", 4 + 2 is more than the size 5 and the last byte is escaped.
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    if (!valid || byte < 0x20 || byte == 0x7f || byte == '\\') {
      if (byte == '\\') {
        // Doubled, so that a name that really contains the four characters \x41 cannot be taken
        // for an escaped byte.
        out += "\\\\";
      } else {
        hex(byte);
      }
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
}

std::string readable(std::string_view bytes) {
  std::string out;
  append_readable(out, bytes);
  return out;
}

// "Docs/Sub/c.txt" gives "Docs/Sub" and "top.txt" gives "". In relative paths the empty string
// stands for the storage root, and join() turns it back into a path without a leading slash.
// write_file() and apply() also use this on full paths.
std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

bool is_below_or_same(const std::string& path, const std::string& folder) {
  // The slash test keeps "Docs2" from counting as below "Docs". The size test comes first, so that
  // path[folder.size()] is inside the string.
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// Folders that belong to the server or hold the watched index: never moved,
// removed, or written in by the generator.
bool is_server_folder(const std::string& path) {
  // `private` itself is not in this list: it is listed like other folders and new files may be
  // made in it. Where it must not be moved or removed, movable_folders() takes it out.
  for (const char* folder : {"private/index", "private/IM", "private/logs"}) {
    if (is_below_or_same(path, folder)) return true;
  }
  return false;
}

// What an account's storage holds now, in byte order.
struct Listing {
  std::vector<std::string> files;    // regular files, sidecars left out
  std::vector<std::string> folders;  // real folders (not links), "" for the storage root excluded
  std::vector<std::string> links;
};

Listing list_storage(const std::string& storage) {
  Listing listing;
  std::error_code error;
  // The iterator does not follow links to folders, so nothing is listed twice and a link that
  // leads back up causes no endless walk. A folder that may not be read is passed over instead of
  // ending the walk.
  fs::recursive_directory_iterator it(storage, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = it->path().lexically_relative(storage).string();
    std::error_code ignored;
    if (is_server_folder(relative)) {
      // Without this the walk would still go down into the folder; `continue` alone leaves out
      // only the folder's own entry.
      if (it->is_directory(ignored)) it.disable_recursion_pending();
      continue;
    }
    // Must come before the other two tests, which follow links: a link to a folder would otherwise
    // be listed as a real folder, and steps would be built on it as if it had its own contents.
    if (it->is_symlink(ignored)) {
      listing.links.push_back(relative);
    } else if (it->is_directory(ignored)) {
      listing.folders.push_back(relative);
    } else if (it->is_regular_file(ignored) && !relative.ends_with(".meta")) {
      // A file created under the odd name "notes.meta" is left out here too, so once it is made no
      // later step picks it as its source.
      listing.files.push_back(relative);
    }
  }
  // The order in which a directory is read depends on the file system. make() picks from these
  // lists by position, so without sorting the same seed could give other steps on another machine.
  std::ranges::sort(listing.files);
  std::ranges::sort(listing.folders);
  std::ranges::sort(listing.links);
  return listing;
}

// The last news of each (account, path) over the hub's messages: true =
// upserted, false = deleted.
class HubNews {
 public:
  using Key = std::pair<std::string, std::string>;
  // Reads only the messages added since the last call, so the caller must pass the same growing
  // list each time, never a shortened or a different one. The reference that comes back is to the
  // member map, which later calls go on changing.
  const std::map<Key, bool>& update(const std::vector<HubRequest>& requests) {
    for (; read_ < requests.size(); ++read_) {
      Json message = Json::parse(requests[read_].body, nullptr, false);
      // A body that is not valid JSON parses to a discarded value, which is no object, so it is
      // skipped here like a message that names no account.
      if (!message.is_object() || !message.contains("account") || !message["account"].is_string()) continue;
      const std::string account = message["account"].get<std::string>();
      // Indexing a non-const object adds a null when "payload" is absent, and the object test
      // below then skips the message.
      const Json& payload = message["payload"];
      if (!payload.is_object()) continue;
      if (payload.contains("upserts")) {
        for (const Json& entry : payload["upserts"]) {
          if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) {
            news_[{account, entry["path"].get<std::string>()}] = true;
          }
        }
      }
      // Read after the upserts, so a path that one message holds in both lists ends as deleted.
      if (payload.contains("deletes")) {
        for (const Json& path : payload["deletes"]) {
          if (path.is_string()) news_[{account, path.get<std::string>()}] = false;
        }
      }
    }
    return news_;
  }

 private:
  // Messages already taken into `news_`; the next update() starts at this one.
  std::size_t read_ = 0;
  std::map<Key, bool> news_;
};

// One stored row: its column names and values as printable, typed texts.
struct Row {
  // In the order of the SELECT. path_differences() pairs the two sides by this position, not by
  // name.
  std::vector<std::pair<std::string, std::string>> columns;
};

std::string value_text(sqlite3_stmt* statement, int column) {
  // The text shows the storage type as well as the value, so that a difference in type alone is
  // found: the integer 1 becomes 1, the text becomes '1', and a blob of the same byte becomes
  // x'31'. NULL likewise differs from the text 'NULL'.
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      return std::to_string(sqlite3_column_double(statement, column));
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, column));
      std::string text = "x'";
      char buffer[4];
      for (int i = 0; i < sqlite3_column_bytes(statement, column); ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", bytes[i]);
        text += buffer;
      }
      return text + "'";
    }
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      // Built with the byte count, not up to the first zero byte, so a text that contains one is
      // compared whole.
      return "'" + std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) + "'";
    }
  }
}

// Every row of `query` keyed by its first column (the path); several rows of
// one path are kept in order. Nothing (and `error` set) when the database
// cannot be read.
std::optional<std::multimap<std::string, Row>> read_rows(const std::string& database, const char* query,
                                                         std::string& error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // The message belongs to the connection and has to be copied before the close. A failed open
    // can still leave a handle, which must be closed as well; closing a null one does nothing.
    error = database + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
    sqlite3_close(db);
    return std::nullopt;
  }
  // The helper is another process and may be writing to this database at the moment. A lock is
  // waited for, up to five seconds, instead of failing the read at once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) != SQLITE_OK) {
    error = database + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return std::nullopt;
  }
  std::multimap<std::string, Row> rows;
  int step;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    Row row;
    const int count = sqlite3_column_count(statement);
    for (int column = 0; column < count; ++column) {
      row.columns.emplace_back(sqlite3_column_name(statement, column), value_text(statement, column));
    }
    const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    // A multimap keeps equal keys in the order of insertion, so duplicate rows of one path stay in
    // the order the query gave them. A NULL path is filed under "".
    rows.emplace(path ? std::string(path, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))) : "",
                 std::move(row));
  }
  // The loop ends on anything that is not a row. Only SQLITE_DONE means that all rows were read;
  // any other code sets `error`, and the part read so far is thrown away instead of being compared
  // as if it were the whole table.
  if (step != SQLITE_DONE) error = database + ": " + sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  // Looks at `error`, not at `step`, so the string must be empty when this function is called:
  // text left from an earlier failed read makes this one give nothing too.
  if (!error.empty()) return std::nullopt;
  return rows;
}

std::string shorten(const std::string& value) {
  constexpr std::size_t kShown = 160;
  // The limit counts raw bytes, before escaping, and it is for display only: path_differences()
  // compares the full values first. A cut inside a character shows as escaped bytes, and a value
  // of 161 bytes shows 160 of them followed by its full size.
  if (value.size() <= kShown) return readable(value);
  return readable(value.substr(0, kShown)) + "… (" + std::to_string(value.size()) + " bytes)";
}

std::string row_text(const Row& row) {
  std::string text;
  for (const auto& [name, value] : row.columns) {
    if (!text.empty()) text += ", ";
    text += name + "=" + shorten(value);
  }
  return text;
}

// The differences of one path's rows, one line each ("" when equal).
std::string path_differences(const std::string& where, std::multimap<std::string, Row>::const_iterator watched_begin,
                             std::multimap<std::string, Row>::const_iterator watched_end,
                             std::multimap<std::string, Row>::const_iterator walked_begin,
                             std::multimap<std::string, Row>::const_iterator walked_end) {
  const auto watched_count = std::distance(watched_begin, watched_end);
  const auto walked_count = std::distance(walked_begin, walked_end);
  // compare_rows() takes its paths from the two maps together, so at most one of the counts is
  // zero and the first row of the other side can be read. A call with both ranges empty would
  // dereference an end iterator.
  if (watched_count == 0)
    return where + "missing in the watcher's index; the walk has " + row_text(walked_begin->second) + "\n";
  if (walked_count == 0) return where + "only in the watcher's index: " + row_text(watched_begin->second) + "\n";
  // With unequal counts there is no telling which row belongs to which, so only the numbers are
  // given: one path stored twice by the watcher and once by the walk reads "2 rows" against "1".
  if (watched_count != walked_count) {
    return where + std::to_string(watched_count) + " rows in the watcher's index, " + std::to_string(walked_count) +
           " in the walk's\n";
  }
  std::string report;
  // The counts are equal from here on, so `b` cannot run past its end while `a` is inside its
  // range.
  for (auto a = watched_begin, b = walked_begin; a != watched_end; ++a, ++b) {
    std::string columns;
    // Runs to the longer of the two rows, so that a column present on one side only is reported as
    // "<no column>" on the other. The values alone decide whether rows are equal; the names only
    // label the output.
    for (std::size_t i = 0; i < std::max(a->second.columns.size(), b->second.columns.size()); ++i) {
      std::string left = i < a->second.columns.size() ? a->second.columns[i].second : "<no column>";
      std::string right = i < b->second.columns.size() ? b->second.columns[i].second : "<no column>";
      if (left == right) continue;
      const std::string& name = i < a->second.columns.size() ? a->second.columns[i].first : b->second.columns[i].first;
      columns += "\n      " + name + ": watcher " + shorten(left) + ", walk " + shorten(right);
    }
    if (!columns.empty()) report += where + "differs" + columns + "\n";
  }
  return report;
}

// The differences between the watcher's rows and the walk's. Paths in
// `skip` are left out; the paths that differ are added to it.
std::string compare_rows(const std::string& account, const std::string& table,
                         const std::multimap<std::string, Row>& watched, const std::multimap<std::string, Row>& walked,
                         std::set<std::string>& skip) {
  std::string report;
  std::set<std::string> paths;
  // The union of both sides, so that rows only the walk has are found as well as rows only the
  // watcher has. The set also gives the report a fixed order.
  for (const auto& [path, row] : watched) paths.insert(path);
  for (const auto& [path, row] : walked) paths.insert(path);
  for (const std::string& path : paths) {
    // The caller passes the same set for `files` and then for `file_stamps`, so a path already
    // reported for its entry is not reported again for its stamp.
    if (skip.count(path)) continue;
    auto [watched_begin, watched_end] = watched.equal_range(path);
    auto [walked_begin, walked_end] = walked.equal_range(path);
    std::string differences =
        path_differences("  " + account + " " + table + " '" + readable(path) + "': ", watched_begin, watched_end,
                         walked_begin, walked_end);
    if (differences.empty()) continue;
    report += differences;
    skip.insert(path);
  }
  return report;
}

// Whether the hub's messages from `from` on carry nothing but settle
// markers: no other path, no rescan.
bool only_markers(const std::vector<HubRequest>& requests, std::size_t from) {
  // The prefix has to match marker_name(). An entry without a path arrives here as a null value
  // and so is no marker.
  auto marker = [](const Json& path) { return path.is_string() && path.get<std::string>().starts_with("settle-"); };
  for (std::size_t i = from; i < requests.size(); ++i) {
    Json message = Json::parse(requests[i].body, nullptr, false);
    // A message that cannot be read counts as news, the cautious side: settle() then goes another
    // round. HubNews, which waits for certain paths, skips such messages instead.
    if (!message.is_object() || !message["payload"].is_object()) return false;
    const Json& payload = message["payload"];
    if (payload.value("rescan", false)) return false;
    // A missing list is treated as an empty one, so a message with upserts alone or deletes alone
    // is judged by what it has.
    for (const Json& entry : payload.value("upserts", Json::array())) {
      if (!entry.is_object() || !marker(entry.value("path", Json()))) return false;
    }
    for (const Json& path : payload.value("deletes", Json::array())) {
      if (!marker(path)) return false;
    }
  }
  return true;
}

// One tree, one hub and one helper watching them, for one sequence.
class World {
 public:
  // Keeps a reference to the settings, which must outlive this object. The seed feeds only the
  // choices of generate(); start() and apply() draw nothing, so a recorded sequence can be
  // replayed under any seed.
  World(const Settings& settings, uint64_t seed) : settings_(settings), rng_(seed) {}

  // Builds the starting tree, indexes it with a walk (the watcher starts
  // from a complete index, as after a first request) and starts the helper.
  // "" on success, else why not.
  std::string start() {
    ::chmod(tree_.root().c_str(), 0755);  // a helper of another user must reach the tree
    for (int account = 0; account < kAccountCount; ++account) {
      const std::string storage = storage_root(account);
      // The index folder is made here, before the times are set back:
      // making it later would give private/ the time of the first walk.
      fs::create_directories(storage + "/private/index");
      ::chmod((storage + "/private/index").c_str(), 0700);
      fs::create_directories(storage + "/private/IM");
      fs::create_directories(storage + "/private/logs");
      fs::create_directories(storage + "/private/notes");
      // write_file() makes the missing folders on the way. Every account gets the same tree, which
      // gives each kind of step a file and a folder to work on from the first draw.
      write_file(storage + "/Docs/old.txt", "old words of the harbour");
      write_file(storage + "/Docs/old.txt.meta", sidecar_text(1));
      write_file(storage + "/Docs/Sub/c.txt", "ledger of the sub folder");
      write_file(storage + "/Docs/Sub/Deep/d.txt", "deep lantern notes");
      write_file(storage + "/Notes/n.txt", "mooring plan");
      write_file(storage + "/top.txt", "top level tide table");
      write_file(storage + "/private/notes/p.txt", "private gull notes");
    }
    // The starting tree is an hour old: a change made now then always
    // shows in the times of what it touches, however quickly it follows.
    const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    // A second pass, after everything has been made in all accounts: creating an entry renews the
    // time of its folder, so a folder set back too early would become recent again. Links would
    // have their own time set, not that of their target.
    for (int account = 0; account < kAccountCount; ++account) {
      const std::string storage = storage_root(account);
      std::error_code ignored;
      for (auto it = fs::recursive_directory_iterator(storage, ignored);
           !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        ::utimensat(AT_FDCWD, it->path().c_str(), hour_ago, AT_SYMLINK_NOFOLLOW);
      }
      ::utimensat(AT_FDCWD, storage.c_str(), hour_ago, AT_SYMLINK_NOFOLLOW);
    }
    Config config = default_config();
    config.set("basedir", tree_.root());
    IndexStore store;
    for (int account = 0; account < kAccountCount; ++account) {
      // The walk runs in this process, without the helper, and leaves the complete index in the
      // default place, where the helper will find it.
      if (!store.refresh(config, kAccounts[account].name))
        return "the first walk of " + std::string(kAccounts[account].name) + " failed";
    }
    store.let_go_kept();  // closes the walk's connection: the watcher's index is at rest
    const unsigned user = settings_.variant.run_as;
    // Zero means that the helper runs as the user of this process. For another user, the index
    // that the walk has just written and the helper's own folder are handed over, because that
    // user could not write to them otherwise. This needs root, which unavailable() checks.
    if (user != 0) {
      for (int account = 0; account < kAccountCount; ++account) {
        std::error_code ignored;
        const std::string index = storage_root(account) + "/private/index";
        ::chown(index.c_str(), user, user);
        for (const auto& entry : fs::directory_iterator(index, ignored)) ::chown(entry.path().c_str(), user, user);
      }
      const std::string program = tree_.root() + "/Helpers/norrith-helper";
      fs::create_directories(program);
      ::chown(program.c_str(), user, user);
    }
    helper_ = std::make_unique<HelperProcess>(
        tree_.root(),
        "liveindex=on\ndomains=*\nwatch_backend=" + settings_.variant.backend + "\nhub_url=" + hub_.url() + "\n", user);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // No step may be made before this line appears in the log, or its events could come before
    // anyone is listening. A helper that has ended cannot write the line any more, so its end
    // stops the wait as well as the deadline does.
    while (helper_->log().find("[Watcher] armed ") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !helper_->running()) {
        return "the watcher never armed:\n" + helper_->log();
      }
      std::this_thread::sleep_for(10ms);
    }
    // The second form: each account's first request, which walks; the
    // watcher vouches for the account from then on.
    if (settings_.ask_after_each) return ask_every_account();
    return "";
  }

  // A request on every account, answered after the helper has made its
  // index current (by the watcher, or by a walk).
  std::string ask_every_account() {
    for (int account = 0; account < kAccountCount; ++account) {
      const std::string line = helper_->request("1 USER " + std::string(kAccounts[account].name) +
                                                " REQ {command=searchFiles;filter=zzzz;}");
      // Only the kind of answer counts; what the search found is not looked at. The same number
      // can serve for each request because the next is sent only after the last one was answered.
      if (line.rfind("1 RESP ", 0) != 0) return "a request on " + std::string(kAccounts[account].name) + " got: " + line;
    }
    return "";
  }

  // The second form's check after a step: the requests, then every index
  // against a fresh walk, with no settling.
  Outcome ask_and_compare() {
    Outcome outcome;
    // The text of a failed request becomes the difference, and no comparison is made then: without
    // an answer nothing says that the index was brought up to date.
    outcome.differences = ask_every_account();
    if (outcome.differences.empty()) return compare_with_walks();
    return outcome;
  }

  // Waits until the watcher has applied everything done so far: a new
  // marker file is made at the top of every storage (and the previous one
  // removed), and the news of both must reach the hub. The watcher applies
  // windows in the order their events arrived and announces a change only
  // after its commit, so once a round's news is in, every earlier change is
  // in the index. Work the watcher starts on its own (a repair walk)
  // announces what it finds later: `until_quiet` repeats rounds until one
  // brings the hub nothing but markers.
  std::string settle(bool until_quiet = true) {
    constexpr int kMostRounds = 20;
    for (int round = 0; round < kMostRounds; ++round) {
      // Taken before the markers are written, so that everything announced during the round, even
      // ahead of the marker's own news, is examined by only_markers().
      const std::size_t seen = hub_.requests().size();
      const std::string previous = marker_name(markers_);
      // The number goes on rising over all calls and is never reused, so old news in HubNews
      // cannot be taken for this round's. The first round makes settle-1.txt; settle-0.txt never
      // exists, which is why the removal is skipped and not waited for until `markers_` is above
      // 1.
      const std::string name = marker_name(++markers_);
      for (int account = 0; account < kAccountCount; ++account) {
        write_file(storage_root(account) + "/" + name, "settle marker");
        std::error_code ignored;
        if (markers_ > 1) fs::remove(storage_root(account) + "/" + previous, ignored);
      }
      if (!wait_for_markers(name, markers_ > 1 ? previous : "")) {
        return "the watcher never announced the settle marker " + name;
      }
      // A caller in the middle of a step passes false: it only needs the change it has just made
      // to be met, and one round shows that. Otherwise other news in this round leads to another
      // one, with the next marker.
      if (!until_quiet || only_markers(hub_.requests(), seen)) return "";
    }
    return "the watcher kept announcing changes through " + std::to_string(kMostRounds) + " settle rounds";
  }

  // Settles, then compares every account's index with a fresh walk's.
  Outcome judge() {
    Outcome outcome;
    std::string unsettled = settle();
    // An index that has not settled is not compared, since its differences could be changes still
    // under way. The reason for not settling and the log lines are reported in their place.
    if (!unsettled.empty()) {
      outcome.differences = unsettled + "\n" + log_problems();
      return outcome;
    }
    return compare_with_walks();
  }

  // Compares every account's index, as it is now, with a fresh walk's.
  Outcome compare_with_walks() {
    Outcome outcome;
    // With the helper gone nobody updates the index, and differences in rows would only hide the
    // real event, so its log is reported instead.
    if (!helper_->running()) {
      outcome.differences = "the helper ended:\n" + helper_->log();
      return outcome;
    }
    // Both configurations have the same base directory and differ only in the index folder:
    // `fresh` leads to the folder the walk fills, `watched` to the default one that the helper
    // keeps.
    Config fresh = default_config();
    fresh.set("basedir", tree_.root());
    fresh.set("indexdir", kFreshIndexDir);
    Config watched = default_config();
    watched.set("basedir", tree_.root());
    std::string report;
    IndexStore store;
    for (int account = 0; account < kAccountCount; ++account) {
      std::error_code ignored;
      // Removed before each comparison, so that the refresh finds no earlier index and reads the
      // whole tree, instead of building on the result of the last check.
      fs::remove_all(tree_.root() + "/" + kAccounts[account].directory + "/" + kFreshIndexDir, ignored);
      if (!store.refresh(fresh, kAccounts[account].name)) {
        report += "  the fresh walk of " + std::string(kAccounts[account].name) + " failed\n";
        // The other accounts are still compared. The line added to the report is enough to make
        // the outcome a failure.
        continue;
      }
      store.let_go_kept();
      struct Table {
        const char* name;
        const char* query;
      };
      // Every column of the entries; the stamps without the row number they
      // point at, which depends on the order of writes. A stamp is shown
      // only when its entry did not differ already.
      std::set<std::string> shown;
      // The entries must come before the stamps, because `shown` is filled by the first table and
      // read by the second.
      for (const Table& table :
           {Table{"files", "SELECT * FROM files ORDER BY path"},
            Table{"file_stamps", "SELECT path, date_modified, meta_modified FROM file_stamps ORDER BY path"}}) {
        std::string error;
        auto watched_rows = read_rows(index_database_path(watched, kAccounts[account].name), table.query, error);
        auto walked_rows = read_rows(index_database_path(fresh, kAccounts[account].name), table.query, error);
        if (!watched_rows || !walked_rows) {
          report += "  " + std::string(kAccounts[account].name) + ": " + error + "\n";
          continue;
        }
        report += compare_rows(kAccounts[account].name, table.name, *watched_rows, *walked_rows, shown);
      }
    }
    // An unreadable database or a failed walk also fills the report, so only a complete and equal
    // comparison counts as converged. Warnings in the log do not make a failure by themselves;
    // they are added to one.
    outcome.converged = report.empty();
    outcome.differences = report.empty() ? "" : report + log_problems();
    return outcome;
  }

  // Applies one step; a step whose source is gone does nothing.
  std::string apply(const Operation& step) {
    // An empty path means the storage root, written without a trailing slash. The steps hold paths
    // relative to an account, so they can be replayed in a new temporary tree.
    const std::string from =
        step.path.empty() ? storage_root(step.account) : storage_root(step.account) + "/" + step.path;
    const std::string to = storage_root(step.to_account) + "/" + step.to;
    std::error_code ignored;
    const std::string& kind = step.kind;
    // Settling is the only source of a non-empty answer in this function. A file operation that
    // fails or finds nothing to work on gives "", which lets shrink() drop earlier steps without
    // turning the later ones into errors.
    if (kind == "settle") return settle();
    if (kind == "create" || kind == "create_top") {
      // Missing parent folders are made again, so a file can still be written when a shrunk
      // sequence has lost the step that created its folder.
      write_file(from, step.content);
    } else if (kind == "append") {
      // Opening for append would create a missing file, so the test comes first; without it the
      // step would turn into a creation.
      if (fs::is_regular_file(from, ignored)) std::ofstream(from, std::ios::binary | std::ios::app) << step.content;
    } else if (kind == "write_open") {
      // Written, kept open while the watcher settles, written again, closed:
      // a change taken while the file is open is taken again at its close.
      if (!fs::is_regular_file(from, ignored)) return "";
      const int fd = ::open(from.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) return "";
      // With 21 bytes, 10 are written before the settling and 11 after it, so the watcher can meet
      // the file half written.
      const std::size_t half = step.content.size() / 2;
      ssize_t written = ::write(fd, step.content.data(), half);
      // The answer is held until the rest is written and the file is closed, so even a failed
      // settle leaves no open descriptor behind. One round is enough, since more changes to this
      // file follow anyway.
      std::string unsettled = settle(false);
      written += ::write(fd, step.content.data() + half, step.content.size() - half);
      ::close(fd);
      (void)written;
      return unsettled;
    } else if (kind == "overwrite") {
      // The same size, within the same second as the file's last write: only
      // the content tells the versions apart.
      if (fs::is_regular_file(from, ignored) && fs::file_size(from, ignored) == step.content.size()) {
        // The size in the step is the one the file had when the step was drawn. In a shrunk
        // sequence the file may have another size by now; it is then left alone, so this kind of
        // step never changes a size.
        std::ofstream(from, std::ios::binary | std::ios::trunc) << step.content;
      }
    } else if (kind == "truncate") {
      if (fs::is_regular_file(from, ignored)) (void)::truncate(from.c_str(), static_cast<off_t>(step.content.size()));
    } else if (kind == "delete") {
      fs::remove(from, ignored);
    } else if (kind == "rmtree") {
      fs::remove_all(from, ignored);
    } else if (kind.starts_with("rename_") || kind.starts_with("move_")) {
      // The status is taken without following links, so a broken link can be moved and is also
      // seen when it occupies the target. A rename would silently replace an existing file, and
      // the step would then be a removal as well; such a move is not made.
      if (fs::exists(fs::symlink_status(from, ignored)) && !fs::exists(fs::symlink_status(to, ignored)) &&
          fs::is_directory(parent_of(to), ignored)) {
        fs::rename(from, to, ignored);
      }
    } else if (kind.starts_with("mkdir_")) {
      // mkdir -p, then files in the new folders at once.
      fs::create_directories(from, ignored);
      // For the path "Docs/plan-3/Deep-4" this writes Docs/plan-3/Deep-4/n.txt and
      // Docs/plan-3/a.txt, one file in each of the two new levels.
      write_file(from + "/n.txt", step.content);
      write_file(parent_of(from) + "/a.txt", step.content);
    } else if (kind == "sidecar_file" || kind == "sidecar_dir") {
      if (!fs::exists(from, ignored)) return "";
      // Empty content means removal. The two cannot be confused, because sidecar_text() never
      // gives an empty text.
      if (step.content.empty()) {
        fs::remove(from + ".meta", ignored);
      } else {
        write_file(from + ".meta", step.content);
      }
    } else if (kind == "chmod_hide") {
      // The folder stays unreadable until the watcher has met the change
      // made in it, then becomes readable again.
      if (!fs::is_directory(from, ignored)) return "";
      ::chmod(from.c_str(), 0);
      write_file(from + "/" + step.to, step.content);
      // The answer is kept until the folder is readable again, so a failed settle does not leave
      // it closed. One round is enough here: the point is that the watcher meets the change while
      // it cannot read the folder.
      std::string unsettled = settle(false);
      ::chmod(from.c_str(), 0755);
      return unsettled;
    } else if (kind == "link_file" || kind == "link_dir") {
      if (fs::exists(from, ignored) && !fs::exists(fs::symlink_status(to, ignored))) {
        // The content is the link's text, stored as it is and relative to the folder of the link.
        // The file or folder it leads to must still exist, so no link is broken from the start.
        fs::create_symlink(step.content, to, ignored);
      }
    } else if (kind == "document") {
      // The content is the name of a corpus file, not its bytes. An existing target is not
      // overwritten and a missing folder is not made; in both cases the step does nothing.
      fs::copy_file(std::string(NORRITH_CORPUS_DIR) + "/" + step.content, from, ignored);
    }
    return "";
  }

  // The next step of a seeded sequence, drawn from the enabled words and
  // what the tree holds now; nothing when no enabled step can be made.
  std::optional<Operation> generate() {
    std::vector<std::string> kinds;
    for (const std::string& word : kOperations) {
      // The names in `name_*` are left to new_name(). If only such words are enabled the list
      // stays empty, and it must not reach pick(), which divides by the count.
      if (has(settings_.operations, word) && !word.starts_with("name_")) kinds.push_back(word);
    }
    if (kinds.empty()) return std::nullopt;
    // A kind may have nothing to work on, such as an append when the account has no files. Each
    // attempt draws the kind and the account anew, and a failed one has used up random numbers
    // too, so the next is not the same again.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::optional<Operation> step = make(kinds[pick(kinds.size())]);
      if (step) return step;
    }
    return std::nullopt;
  }

  std::string log_problems() const {
    std::string problems;
    std::istringstream lines(helper_ ? helper_->log() : "");
    int kept = 0;
    for (std::string line; std::getline(lines, line);) {
      // The counter stands last in the condition and so counts only lines that match: the first 20
      // of these are kept, however long the log is.
      if ((line.find(" ERROR ") != std::string::npos || line.find(" WARN ") != std::string::npos ||
           line.find("rescan") != std::string::npos) &&
          kept++ < 20) {
        problems += "  log: " + readable(line) + "\n";
      }
    }
    return problems;
  }

 private:
  std::string storage_root(int account) const {
    return tree_.root() + "/" + kAccounts[account].directory + "/account.web";
  }

  static void write_file(const std::string& path, const std::string& content) {
    std::error_code ignored;
    fs::create_directories(parent_of(path), ignored);
    // The stream is a temporary that closes at the end of the statement, so the content has left
    // this process before the next step begins.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  // The prefix has to stay the one that only_markers() looks for, or no round would ever count as
  // quiet.
  static std::string marker_name(int number) { return "settle-" + std::to_string(number) + ".txt"; }

  // Waits until the hub has announced `made` in every account and, unless
  // empty, the removal of `removed`.
  bool wait_for_markers(const std::string& made, const std::string& removed) {
    auto done = [&](const std::vector<HubRequest>& requests) {
      // May run many times during one wait; update() takes in only the messages that are new since
      // the last run.
      const auto& news = news_.update(requests);
      for (int account = 0; account < kAccountCount; ++account) {
        auto it = news.find({kAccounts[account].name, made});
        if (it == news.end() || !it->second) return false;
        if (removed.empty()) continue;
        it = news.find({kAccounts[account].name, removed});
        // The removal needs news of its own: a path that has not been heard of, or was last
        // announced as present, keeps the wait going.
        if (it == news.end() || it->second) return false;
      }
      return true;
    };
    // The requests that come back are tested once more, so a wait that ended without all the
    // markers gives false.
    return done(hub_.wait_until(done, kMarkerBound));
  }

  // A plain remainder, not a standard distribution: the numbers of the engine are fixed by the C++
  // standard while those of the distributions are not, so a seed means the same with every
  // library. `count` must not be zero.
  std::size_t pick(std::size_t count) { return static_cast<std::size_t>(rng_() % count); }
  template <typename T>
  const T& pick_of(const std::vector<T>& items) {
    return items[pick(items.size())];
  }
  bool chance(int one_in) { return pick(static_cast<std::size_t>(one_in)) == 0; }

  std::string words(int least, int most) {
    std::string text;
    // Both ends are included: words(0, 8) draws from nine values and gives 0 to 8 words. Zero
    // gives an empty text, which is how empty files come about.
    const int count = least + static_cast<int>(pick(static_cast<std::size_t>(most - least + 1)));
    for (int i = 0; i < count; ++i) {
      if (!text.empty()) text += ' ';
      text += kWords[pick(std::size(kWords))];
    }
    return text;
  }

  static std::string sidecar_text(int variant) {
    static const char* const kIdentities[] = {"anyone", "bob", "eve", "team@other.test"};
    // The remainders combine the parts independently. Variant 1 gives only bob's entry. Variant 10
    // gives eve (10 % 4 is 2), no carol, the key k10 and a lock with the id 10.
    std::string text = "<meta><ACL><subKey key=\"" + std::string(kIdentities[variant % 4]) + "\">read</subKey>";
    if (variant % 3 == 0) text += "<subKey key=\"carol\">rw</subKey>";
    text += "</ACL>";
    if (variant % 2 == 0) text += "<accessPwd/><key>k" + std::to_string(variant) + "</key>";
    if (variant % 5 == 0)
      text += "<locks><elem id=\"" + std::to_string(variant) + "\" type=\"write\"><owner>ann</owner></elem></locks>";
    return text + "</meta>";
  }

  // A new name in `folder` of `account`: a plain one, or one of the odd
  // kinds that are enabled.
  std::string new_name(int account, const std::string& folder, const std::string& extension) {
    std::vector<std::string> odd;
    for (const auto& [word, names] : kOddNames) {
      if (has(settings_.operations, word)) odd.insert(odd.end(), names.begin(), names.end());
    }
    const std::string place = folder.empty() ? storage_root(account) : storage_root(account) + "/" + folder;
    std::error_code ignored;
    // The chance is drawn only when an odd kind is enabled, so switching on the first `name_*`
    // word shifts all later choices of a seed. Odd names keep their own ending and ignore
    // `extension`: a document may land under ".txt", and a folder may be called "$tmp.txt".
    if (!odd.empty() && chance(3)) {
      std::string name = pick_of(odd);
      // If the odd name is taken there is no second try; a plain one is made below.
      if (!fs::exists(fs::symlink_status(place + "/" + name, ignored))) return name;
    }
    static const char* const kStems[] = {"plan", "report", "draft", "memo", "list"};
    // Ends because `names_` rises with each try, so every plain name carries a number not used
    // before in this world. The status is taken without following links, so a broken link also
    // counts as taken.
    for (;;) {
      std::string name = std::string(kStems[pick(std::size(kStems))]) + "-" + std::to_string(++names_) + extension;
      if (!fs::exists(fs::symlink_status(place + "/" + name, ignored))) return name;
    }
  }

  // Folders that steps may write in, move or remove: not the server's own,
  // and not `private` itself, which holds the watched index.
  std::vector<std::string> movable_folders(const Listing& listing) const {
    std::vector<std::string> folders;
    for (const std::string& folder : listing.folders) {
      if (folder != "private") folders.push_back(folder);
    }
    return folders;
  }

  std::optional<Operation> make(const std::string& kind) {
    // make() only looks at the tree and fills in the step; the change itself is left to apply().
    // Everything random is written into the step, so replay() needs no random numbers.
    Operation step;
    step.kind = kind;
    step.account = static_cast<int>(pick(kAccountCount));
    step.to_account = step.account;
    // Read anew for each attempt, because the steps before have changed the tree and the account
    // may be another one.
    const Listing listing = list_storage(storage_root(step.account));
    const std::vector<std::string> folders = movable_folders(listing);
    static const char* const kExtensions[] = {".txt", ".md", ".csv", ""};
    const std::string extension = kExtensions[pick(std::size(kExtensions))];

    if (kind == "settle") return step;
    if (kind == "create") {
      if (listing.folders.empty()) return std::nullopt;
      // Takes from all listed folders, `private` among them, unlike the moves and removals, which
      // use `folders`.
      const std::string& folder = pick_of(listing.folders);
      step.path = join(folder, new_name(step.account, folder, extension));
      step.content = words(0, 8);
      return step;
    }
    if (kind == "create_top") {
      step.path = new_name(step.account, "", extension);
      step.content = words(0, 8);
      return step;
    }
    if (kind == "document") {
      if (listing.folders.empty()) return std::nullopt;
      const std::string document = kDocuments[pick(std::size(kDocuments))];
      // One document in four goes to the top of the storage, the others into a folder.
      const std::string folder = chance(4) ? "" : pick_of(listing.folders);
      step.path = join(folder, new_name(step.account, folder, document.substr(document.rfind('.'))));
      step.content = document;
      return step;
    }
    if (kind == "append" || kind == "write_open" || kind == "overwrite" || kind == "truncate" || kind == "delete" ||
        kind == "rename_file" || kind == "move_file" || kind == "move_file_across" || kind == "sidecar_file" ||
        kind == "link_file") {
      if (listing.files.empty()) return std::nullopt;
      step.path = pick_of(listing.files);
      std::error_code ignored;
      const std::string full = storage_root(step.account) + "/" + step.path;
      const auto size = fs::file_size(full, ignored);
      if (kind == "append" || kind == "write_open") {
        step.content = " " + words(2, 6);
      } else if (kind == "overwrite") {
        std::ifstream in(full, std::ios::binary);
        std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // With no bytes to change, the overwrite would leave the same content, so another kind is
        // drawn.
        if (old.empty()) return std::nullopt;
        // Each letter moved on by one: the same size, other words.
        for (char& c : old) {
          // "tide" becomes "ujef", and z wraps round to a. Spaces stay, so the words keep their
          // bounds; capitals, digits, line ends and the bytes of other scripts all become q.
          if (c >= 'a' && c <= 'z')
            c = static_cast<char>('a' + (c - 'a' + 1) % 26);
          else if (c != ' ')
            c = 'q';
        }
        step.content = old;
      } else if (kind == "truncate") {
        if (size == 0) return std::nullopt;
        // Half, rounded down: 21 bytes go to 10, and a single byte to an empty file. The size is
        // fixed when the step is drawn; if a shrunk sequence has a shorter file here, the same
        // call lengthens it with zero bytes.
        step.content.assign(static_cast<std::size_t>(size / 2), '\0');  // only its size counts
      } else if (kind == "rename_file") {
        const std::string folder = parent_of(step.path);
        // The extension is drawn apart from the old name, so a rename may also change the type
        // that the name suggests, for example from .txt to .csv.
        step.to = join(folder, new_name(step.account, folder, extension));
      } else if (kind == "move_file" || kind == "move_file_across") {
        // Adds 1 or 2 and takes the remainder by 3, which never gives the account itself: account
        // 1 goes to 2 or 0.
        if (kind == "move_file_across")
          step.to_account = (step.account + 1 + static_cast<int>(pick(2))) % kAccountCount;
        const Listing target = step.to_account == step.account ? listing : list_storage(storage_root(step.to_account));
        std::vector<std::string> places = movable_folders(target);
        places.push_back("");
        const std::string folder = pick_of(places);
        // The same folder would make this a rename, which has a kind of its own. In another
        // account the same relative folder is a real move and is allowed.
        if (step.to_account == step.account && folder == parent_of(step.path)) return std::nullopt;
        // Half of the moves keep the name. If it is already taken in the new folder, apply() does
        // not make the move.
        step.to = join(folder, chance(2) ? base_name(step.path) : new_name(step.to_account, folder, extension));
      } else if (kind == "sidecar_file") {
        const bool present = fs::exists(full + ".meta", ignored);
        // Without a sidecar one is always written. With one, two draws in three replace it and the
        // third leaves the content empty, which removes it.
        if (!present || !chance(3)) step.content = sidecar_text(static_cast<int>(pick(30)));
      } else if (kind == "link_file") {
        std::vector<std::string> places = folders;
        places.push_back("");
        const std::string folder = pick_of(places);
        step.to = join(folder, new_name(step.account, folder, ".lnk"));
        // Relative to the folder that will hold the link: for Docs/Sub/c.txt linked from Notes the
        // text is "../Docs/Sub/c.txt". It does not contain the path of the temporary tree, so it
        // also holds in the new tree of a replay.
        step.content = fs::path(step.path).lexically_relative(folder.empty() ? "." : folder).string();
      }
      return step;
    }
    if (kind == "rmtree" || kind == "rename_dir" || kind == "move_dir" || kind == "move_dir_top" ||
        kind == "move_dir_across" || kind == "sidecar_dir" || kind == "chmod_hide" || kind == "link_dir") {
      if (folders.empty()) return std::nullopt;
      step.path = pick_of(folders);
      std::error_code ignored;
      const std::string full = storage_root(step.account) + "/" + step.path;
      if (kind == "rename_dir") {
        const std::string folder = parent_of(step.path);
        step.to = join(folder, new_name(step.account, folder, ""));
      } else if (kind == "move_dir") {
        std::vector<std::string> places;
        for (const std::string& folder : folders) {
          // A folder cannot go into itself or below itself, and going into its present parent
          // would be no move: Docs/Sub may go neither to Docs/Sub/Deep nor to Docs. The top is no
          // choice here, as `move_dir_top` covers it.
          if (!is_below_or_same(folder, step.path) && folder != parent_of(step.path)) places.push_back(folder);
        }
        if (places.empty()) return std::nullopt;
        const std::string folder = pick_of(places);
        step.to = join(folder, chance(2) ? base_name(step.path) : new_name(step.account, folder, ""));
      } else if (kind == "move_dir_top") {
        // A folder already at the top has nowhere higher to go.
        if (parent_of(step.path).empty()) return std::nullopt;
        step.to = chance(2) ? base_name(step.path) : new_name(step.account, "", "");
      } else if (kind == "move_dir_across") {
        step.to_account = (step.account + 1 + static_cast<int>(pick(2))) % kAccountCount;
        std::vector<std::string> places = movable_folders(list_storage(storage_root(step.to_account)));
        places.push_back("");
        const std::string folder = pick_of(places);
        step.to = join(folder, chance(2) ? base_name(step.path) : new_name(step.to_account, folder, ""));
      } else if (kind == "sidecar_dir") {
        const bool present = fs::exists(full + ".meta", ignored);
        if (!present || !chance(3)) step.content = sidecar_text(static_cast<int>(pick(30)));
      } else if (kind == "chmod_hide") {
        // Unlike in the moves, `to` is here a bare name inside the folder of `path`, not a path
        // from the storage root; apply() and describe() join the two.
        step.to = new_name(step.account, step.path, ".txt");
        step.content = words(1, 5);
      } else if (kind == "link_dir") {
        std::vector<std::string> places;
        for (const std::string& folder : folders) {
          // A link placed in its own target or below it would lead back to a folder above itself.
          // Such places are left out.
          if (!is_below_or_same(folder, step.path)) places.push_back(folder);
        }
        places.push_back("");
        const std::string folder = pick_of(places);
        step.to = join(folder, new_name(step.account, folder, ""));
        step.content = fs::path(step.path).lexically_relative(folder.empty() ? "." : folder).string();
      }
      return step;
    }
    if (kind == "mkdir_p" || kind == "mkdir_top" || kind == "mkdir_private") {
      std::string folder = kind == "mkdir_top" ? "" : kind == "mkdir_private" ? "private" : "";
      if (kind == "mkdir_p") {
        if (folders.empty()) return std::nullopt;
        folder = pick_of(folders);
      }
      // Two new levels, named for example Docs/plan-3 and Docs/plan-3/Deep-4. The inner one and
      // its file can exist before the watcher has dealt with the outer one, so it has to find what
      // it got no separate event for.
      const std::string outer = join(folder, new_name(step.account, folder, ""));
      step.path = join(outer, "Deep-" + std::to_string(++names_));
      step.content = words(1, 5);
      return step;
    }
    return std::nullopt;
  }

  const Settings& settings_;
  std::mt19937_64 rng_;
  TempTree tree_;
  TestHub hub_;
  HubNews news_;
  // Declared after the tree and the hub, so it is destroyed before them: the helper does not
  // outlive the folder it watches or the hub it reports to.
  std::unique_ptr<HelperProcess> helper_;
  // The number of the newest settle marker, 0 before the first.
  int markers_ = 0;
  // The last number given to a plain name or a "Deep-" folder, shared by all accounts.
  int names_ = 0;
};

std::string account_prefix(int account) { return std::string(kAccounts[account].name) + ":"; }

}  // namespace

const std::vector<std::string>& all_operations() { return kOperations; }

// Gives for instance "fanotify" or "fanotify_as_user". held_back() compares its entries with this
// text, so the form is not for display only.
std::string Variant::name() const { return backend + (run_as != 0 ? "_as_user" : ""); }

// GoogleTest finds this through the namespace of Variant, so it has to stay in that namespace to
// be used.
void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name(); }

// Puts into words what apply() does for each kind; a change to one has to be made in the other, or
// a report would describe steps that did not happen. Paths and texts go through readable(), so
// undecodable names can be printed.
std::string describe(const Operation& step) {
  const std::string from = account_prefix(step.account) + readable(step.path);
  const std::string to = account_prefix(step.to_account) + readable(step.to);
  const std::string& kind = step.kind;
  if (kind == "settle") return "settle (wait until the watcher is quiet)";
  if (kind == "create" || kind == "create_top") return "write " + from + " '" + readable(step.content) + "'";
  if (kind == "append") return "append to " + from + " '" + readable(step.content) + "'";
  if (kind == "write_open") {
    return "append to " + from + " '" + readable(step.content) + "' with the file kept open over a settle halfway";
  }
  if (kind == "overwrite") return "overwrite " + from + " with '" + readable(step.content) + "' (same size)";
  if (kind == "truncate") return "truncate " + from + " to " + std::to_string(step.content.size()) + " bytes";
  if (kind == "delete") return "rm " + from;
  if (kind == "rmtree") return "rm -r " + from;
  if (kind.starts_with("rename_") || kind.starts_with("move_")) return "mv " + from + " " + to + "   (" + kind + ")";
  if (kind.starts_with("mkdir_")) {
    return "mkdir -p " + from + "; write " + from + "/n.txt and " + account_prefix(step.account) +
           readable(join(parent_of(step.path), "a.txt")) + "   (" + kind + ")";
  }
  if (kind == "sidecar_file" || kind == "sidecar_dir") {
    return step.content.empty() ? "rm " + from + ".meta" : "write " + from + ".meta '" + readable(step.content) + "'";
  }
  if (kind == "chmod_hide") {
    return "chmod 000 " + from + "; write " + from + "/" + readable(step.to) + "; settle; chmod 755 " + from;
  }
  if (kind == "link_file" || kind == "link_dir") return "ln -s '" + readable(step.content) + "' " + to;
  if (kind == "document") return "cp corpus/" + step.content + " " + from;
  return kind + " " + from;
}

std::string describe(const std::vector<Operation>& steps) {
  std::string text;
  for (std::size_t i = 0; i < steps.size(); ++i)
    text += "  " + std::to_string(i + 1) + ". " + describe(steps[i]) + "\n";
  return text;
}

SequenceRun run_seed(const Settings& settings, uint64_t seed) {
  SequenceRun run;
  World world(settings, seed);
  std::string failure = world.start();
  if (!failure.empty()) {
    run.outcome.differences = failure;
    return run;
  }
  for (int i = 0; i < settings.length; ++i) {
    // Drawn only after the step before was applied, because the choice depends on what the tree
    // holds now.
    std::optional<Operation> step = world.generate();
    // No step can be made any more; what has been done so far is still judged below.
    if (!step) break;
    // Recorded before it is applied, so a step during which settling fails is part of the sequence
    // that is reported and shrunk.
    run.steps.push_back(*step);
    failure = world.apply(*step);
    if (!failure.empty()) {
      run.outcome.differences = failure + "\n" + world.log_problems();
      return run;
    }
    if (settings.ask_after_each) {
      // No settling comes first: the helper must bring the index up to date by itself when asked.
      // The final judgement after the loop settles in this form as well.
      run.outcome = world.ask_and_compare();
      if (!run.outcome.converged) {
        run.outcome.differences = "after step " + std::to_string(run.steps.size()) + ":\n" + run.outcome.differences;
        return run;
      }
    }
  }
  run.outcome = world.judge();
  return run;
}

Outcome replay(const Settings& settings, const std::vector<Operation>& steps) {
  // A new tree, hub and helper for each replay, so nothing carries over from the run before. The
  // seed has no effect, as no step is generated. Timing is not repeated, so a failure that depends
  // on it may not come back.
  World world(settings, 0);
  Outcome outcome;
  std::string failure = world.start();
  if (!failure.empty()) {
    outcome.differences = failure;
    return outcome;
  }
  for (const Operation& step : steps) {
    failure = world.apply(step);
    if (!failure.empty()) {
      outcome.differences = failure + "\n" + world.log_problems();
      return outcome;
    }
    if (settings.ask_after_each) {
      outcome = world.ask_and_compare();
      if (!outcome.converged) return outcome;
    }
  }
  return world.judge();
}

std::vector<Operation> shrink(const Settings& settings, std::vector<Operation> failing) {
  int trials = 0;
  auto fails = [&](const std::vector<Operation>& candidate) {
    ++trials;
    // Any failure counts, even one with other differences than the first run had. Each call starts
    // a whole world with its own helper, which is why the number of trials is limited.
    return !replay(settings, candidate).converged;
  };
  // Delta debugging: drop one of n chunks while the rest still fails; finer
  // chunks when none can go.
  std::size_t chunks = 2;
  while (failing.size() >= 2 && trials < settings.shrink_trials) {
    // Rounded up, so that the chunks cover the whole list: 10 steps in 4 chunks give a size of 3,
    // with chunks starting at 0, 3, 6 and 9, the last holding one step.
    const std::size_t size = (failing.size() + chunks - 1) / chunks;
    bool reduced = false;
    for (std::size_t start = 0; start < failing.size() && trials < settings.shrink_trials; start += size) {
      std::vector<Operation> rest(failing.begin(), failing.begin() + static_cast<std::ptrdiff_t>(start));
      // The last chunk may be short; without the minimum the iterator would go past the end.
      rest.insert(rest.end(), failing.begin() + static_cast<std::ptrdiff_t>(std::min(failing.size(), start + size)),
                  failing.end());
      if (fails(rest)) {
        failing = std::move(rest);
        // One chunk is gone, so one fewer keeps the size of the others about the same; two is the
        // least that makes sense. The loop is then left, because `size` and `start` belonged to
        // the longer list.
        chunks = std::max<std::size_t>(chunks - 1, 2);
        reduced = true;
        break;
      }
    }
    if (!reduced) {
      // The chunks were single steps already and none could be spared, so the sequence cannot be
      // shortened by dropping one. Otherwise they get finer: with 5 steps the count goes from 2 to
      // 4 and then to 5.
      if (chunks >= failing.size()) break;
      chunks = std::min(chunks * 2, failing.size());
    }
  }
  return failing;
}

std::string failure_report(const Settings& settings, uint64_t seed, const SequenceRun& run, bool shrink_it) {
  std::string report = "seed " + std::to_string(seed) + " on " + settings.variant.name() + " did not converge after " +
                       std::to_string(run.steps.size()) + " steps:\n" + describe(run.steps) + "differences:\n" +
                       run.outcome.differences;
  // A run that failed before its first step has nothing to shrink, and a limit of zero trials
  // turns shrinking off.
  if (!shrink_it || run.steps.empty() || settings.shrink_trials <= 0) return report;
  std::vector<Operation> minimal = shrink(settings, run.steps);
  // One replay beyond the limit of trials: shrink() gives back only the steps, and their
  // differences have to be collected again.
  Outcome again = replay(settings, minimal);
  report += "minimal sequence (" + std::to_string(minimal.size()) + " steps):\n" + describe(minimal);
  report += again.converged ? "  (converged when replayed once more: the failure depends on timing)\n"
                            : "its differences:\n" + again.differences;
  return report;
}

std::set<std::string> parse_operations(const std::string& text, std::vector<std::string>* unknown) {
  std::set<std::string> words;
  std::string word;
  auto flush = [&] {
    // Several separators in a row give empty words, as in "create, delete", and these are passed
    // over.
    if (word.empty()) return;
    if (word == "all") {
      words.insert(kOperations.begin(), kOperations.end());
    } else if (std::ranges::find(kOperations, word) != kOperations.end()) {
      words.insert(word);
    } else if (unknown) {
      // Reported only to a caller that gave a list; with a null pointer unknown words are dropped
      // silently.
      unknown->push_back(word);
    }
    word.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\n' || c == '\t') {
      flush();
    } else {
      word += c;
    }
  }
  // The last word has no separator after it and would be lost without this call.
  flush();
  return words;
}

std::set<std::string> held_back(const Variant& variant) {
  std::set<std::string> words;
  for (const auto& [word, variants] : kHeldBack) {
    // The variants are separated by spaces, and the spaces put around both texts make only whole
    // names match: an entry for "fanotify_as_user" does not hold back "fanotify".
    if (variants == "*" || (" " + variants + " ").find(" " + variant.name() + " ") != std::string::npos) {
      words.insert(word);
    }
  }
  return words;
}

Plan plan_from_environment(Plan plan) {
  auto number = [](const char* name) -> std::optional<uint64_t> {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the value in the given plan stays. A text that does
    // not begin with a number is read as 0.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::strtoull(value, nullptr, 10);
  };
  if (auto first = number("NORRITH_DIFF_FIRST_SEED")) plan.first = *first;
  if (auto count = number("NORRITH_DIFF_SEEDS")) plan.count = static_cast<int>(*count);
  if (auto length = number("NORRITH_DIFF_LENGTH")) plan.settings.length = static_cast<int>(*length);
  if (auto trials = number("NORRITH_DIFF_SHRINK_TRIALS")) plan.settings.shrink_trials = static_cast<int>(*trials);
  if (const char* words = std::getenv("NORRITH_DIFF_OPERATIONS"); words != nullptr && *words != '\0') {
    // Replaces the set in the plan instead of adding to it. Unknown words are dropped here, and if
    // none is left the sequence has no steps and only the starting tree is judged.
    plan.settings.operations = parse_operations(words);
  }
  return plan;
}

std::string unavailable(const Variant& variant) {
  // Needed because World::start() gives the index to the other user and starts the helper under
  // that user.
  if (variant.run_as != 0 && ::getuid() != 0) return "needs root to run the helper as another user";
  if (variant.backend == "fanotify") {
    // Asks the notifier itself, since whether fanotify may be used depends on the kernel and on
    // the rights of this process. An empty answer means that it can be used.
    const std::string refusal = fanotify_refusal({fs::temp_directory_path().string()});
    if (!refusal.empty()) return "fanotify refused on this machine: " + refusal;
  }
  return "";
}

}  // namespace norrith::testing::differential
