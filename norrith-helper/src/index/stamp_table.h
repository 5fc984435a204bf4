// The change stamps of one refresh, held compactly: times as integer keys,
// records in fixed-size blocks, and each path stored as what it adds to the
// path before it (stamps load sorted by path, so a path mostly repeats its
// neighbour's folder), with the whole path again every few records so that
// any record is checked in a few steps. An open-addressing index of 4-byte
// slots is kept as the records are added. Nothing is copied as the table
// grows, so its peak memory stays close to what it holds, and a large
// account costs a few hundred allocations rather than several per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norrith {

struct Stamp {
  int64_t modified = 0;       // time key (see `time_key`) of `date_modified`
  int64_t meta_modified = 0;  // time key of `meta_modified`
  bool stored = false;        // loaded from the database, not first met by the walk
  bool seen = false;          // visited by the walk
};

class StampTable {
 public:
  // The stamp of a path, added (neither stored nor seen) when missing. The
  // reference stays valid as long as the table.
  Stamp& find_or_add(std::string_view path);

  // Adds the stamp of a path that is not in the table (the database's
  // primary key guarantees it for loaded stamps), without looking it up.
  // Cheapest in sorted order: neighbours share their prefix.
  Stamp& add_new(std::string_view path);

  std::size_t size() const { return size_; }

  // Clears every `seen`, for a table kept for the next refresh; the number
  // of stamps stored.
  std::size_t forget_seen();

  // Sizes the index for `paths` paths, so that loading them never regrows
  // it. Only before anything is added.
  void reserve(std::size_t paths);

  // Calls `visit(path, stamp)` for every path in the order they were added;
  // `path` is valid during the call only.
  template <typename Visit>
  void for_each(Visit&& visit) {
    std::string path;
    for (std::size_t i = 0; i < size_; ++i) {
      Record& entry = record(i);
      path.resize(entry.shared);
      path.append(entry.suffix, entry.suffix_length);
      visit(std::string_view(path), entry.stamp);
    }
  }

 private:
  struct Record {
    const char* suffix;      // the path past its first `shared` bytes
    uint32_t suffix_length;
    uint32_t shared;         // bytes taken from the path of the record before (0 at a restart)
    Stamp stamp;
  };
  static constexpr std::size_t kRecordsPerBlock = 4096;
  static constexpr std::size_t kTextBlockBytes = 256 * 1024;
  // Every this many records the whole path is kept: rebuilding a record's
  // path never takes more steps.
  static constexpr std::size_t kRestartInterval = 8;
  static constexpr uint32_t kEmpty = 0;  // slots hold record index + 1

  Record& record(std::size_t index) { return record_blocks_[index / kRecordsPerBlock][index % kRecordsPerBlock]; }
  const char* keep_text(std::string_view text);
  Record& append(std::string_view path);
  bool path_is(std::size_t index, std::string_view path);  // compares without rebuilding the path
  void make_room();                                        // keeps the index at most half full
  void index_record(std::size_t index, std::string_view path);

  std::vector<std::unique_ptr<Record[]>> record_blocks_;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  char* text_free_ = nullptr;  // unused space at the end of the last text block
  std::size_t text_left_ = 0;
  std::string last_path_;      // the whole path of the last record
  std::vector<uint32_t> slots_;
  std::string scratch_;
};

}  // namespace norrith
