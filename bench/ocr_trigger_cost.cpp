// What the recognition queue's trigger costs a refresh that writes many
// entries: every entry of a tree (a few scans among many other files)
// written again in one transaction with the index's own write statements,
// as a refresh does after the files changed, in rounds taken in turn: with
// the queue's triggers as the schema makes them, with the triggers dropped,
// with a condition that is never true (what running the trigger costs at
// all), and with another form of the condition. CPU time of this process
// per round; medians, and the ratios against no triggers.
//
//   ocr_trigger_cost [--entries N] [--rounds N] [--work DIR]
#include "config.h"
#include "index/db.h"
#include "index/entry.h"
#include "index/ocr_queue_schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

double cpu_seconds() {
  struct timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

bool exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "%s: %s\n", sql.c_str(), error != nullptr ? error : "?");
  sqlite3_free(error);
  return false;
}

// A tree's paths: folders three deep, file names of ordinary length, one
// file in twenty a scan (PDFs and images, some upper-case).
std::vector<norrith::FileEntry> make_entries(int count) {
  static const char* const kExtensions[] = {"txt", "docx", "xlsx", "md", "html", "eml", "odt", "csv", "pptx", "rtf",
                                            "txt", "docx", "log", "json", "xml", "txt", "docx", "xlsx", "ods"};
  static const char* const kScans[] = {"pdf", "png", "jpg", "JPG", "jpeg", "tif", "tiff", "PDF"};
  std::vector<norrith::FileEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  unsigned seed = 27;
  for (int i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    const bool scan = (seed >> 8) % 20 == 0;
    const std::string extension =
        scan ? kScans[(seed >> 16) % 8] : kExtensions[(seed >> 16) % (sizeof(kExtensions) / sizeof(*kExtensions))];
    norrith::FileEntry entry;
    entry.parent_path = "Projects-" + std::to_string(i % 37) + "/Quarter-" + std::to_string(i % 11) + "/Team " +
                        std::to_string(i % 5);
    entry.name = "document-" + std::to_string(i) + "-notes." + extension;
    entry.path = entry.parent_path + "/" + entry.name;
    entry.extension = extension;
    entry.size = 1000 + i;
    entry.content_keywords = "harbour lighthouse";
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  int entries_count = 100000;
  int rounds = 7;
  std::string work = "/tmp/ocr_trigger_cost";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--entries") entries_count = std::atoi(argv[i + 1]);
    else if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (flag == "--work") work = argv[i + 1];
  }
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work + "/Accounts/bench.macnt/account.web");
  norrith::Config config = norrith::default_config();
  config.set("basedir", work);
  norrith::AccountIndex index =
      norrith::open_account_db(config, work + "/Accounts/bench.macnt", norrith::IndexOpening::Prepare);
  if (!index.db) {
    std::fprintf(stderr, "cannot open the index: %s\n", index.error.c_str());
    return 2;
  }
  sqlite3* db = index.db.get();
  const std::vector<norrith::FileEntry> entries = make_entries(entries_count);

  // The variants: the schema's triggers, none, and the candidate condition.
  const std::string drop = "DROP TRIGGER IF EXISTS ocr_queue_mark; DROP TRIGGER IF EXISTS ocr_queue_unmark;";
  const std::string schema = norrith::ocr_queue_schema();
  const auto triggers = [](const std::string& condition) {
    return "CREATE TRIGGER ocr_queue_mark AFTER INSERT ON file_stamps WHEN " + condition +
           " BEGIN INSERT OR REPLACE INTO ocr_queue(path, state) VALUES(NEW.path, 0); END;"
           "CREATE TRIGGER ocr_queue_unmark AFTER DELETE ON file_stamps "
           "BEGIN DELETE FROM ocr_queue WHERE path = OLD.path; END;";
  };
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"no triggers", drop},
      {"triggers as made", drop + schema},
      // What a trigger costs that never marks: the floor of any condition.
      {"condition never true", drop + triggers("0")},
      {"one CASE on the end", drop + triggers(
           "CASE lower(substr(NEW.path, -4)) WHEN '.png' THEN 1 WHEN '.jpg' THEN 1 WHEN '.tif' THEN 1 "
           "WHEN '.pdf' THEN 1 WHEN 'jpeg' THEN substr(NEW.path, -5, 1) = '.' "
           "WHEN 'tiff' THEN substr(NEW.path, -5, 1) = '.' ELSE 0 END")}};
  std::map<std::string, std::vector<double>> cpu, wall;
  int version = 0;
  auto write_all = [&](const std::string& setup) {
    if (!exec(db, setup)) std::exit(2);
    ++version;
    const std::string modified = norrith::format_file_time(1700000000 + version);
    norrith::IndexWriter writer = norrith::make_index_writer(db);
    const double cpu_start = cpu_seconds(), wall_start = wall_seconds();
    if (!norrith::begin_write(db)) std::exit(2);
    for (norrith::FileEntry entry : entries) {
      entry.date_modified = modified;
      if (!norrith::write_entry(writer, entry, modified)) std::exit(2);
    }
    if (!norrith::commit(db)) std::exit(2);
    return std::pair{cpu_seconds() - cpu_start, wall_seconds() - wall_start};
  };
  write_all(drop + schema);  // the first writing, not timed: every row exists from here on
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      const auto& [name, setup] = variants[(k + static_cast<std::size_t>(round)) % variants.size()];
      const auto [c, w] = write_all(setup);
      cpu[name].push_back(c);
      wall[name].push_back(w);
    }
  }
  const double base_cpu = median(cpu["no triggers"]);
  const double base_wall = median(wall["no triggers"]);
  std::printf("%d entries written again per round (%d rounds in turn), one transaction each\n", entries_count, rounds);
  std::printf("%-22s %10s %10s %10s %10s\n", "variant", "CPU s", "vs none", "wall s", "vs none");
  for (const auto& [name, setup] : variants) {
    const double c = median(cpu[name]), w = median(wall[name]);
    std::printf("%-22s %10.3f %10.3f %10.3f %10.3f\n", name.c_str(), c, c / base_cpu, w, w / base_wall);
  }
  index.db.reset();
  std::filesystem::remove_all(work);
  return 0;
}
