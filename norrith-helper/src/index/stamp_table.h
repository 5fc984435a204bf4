// The change stamps of one refresh, held compactly: times as integer keys,
// records in fixed-size blocks, and each path stored as what it adds to the
// path before it (the paths of one folder share its path), with the whole
// path again every few records so that any record is rebuilt in a few
// steps. Nothing is copied as the table grows, so its peak memory stays
// close to what it holds, and a large account costs a few hundred
// allocations rather than several per entry.
//
// A refresh looks paths up in nearly the order they were loaded (the order
// they were first written, which is the walk's): a lookup first tries the
// record after the last one found, and the hash index is only built when
// that guess misses, so an unchanged account costs one comparison per entry
// and no random memory access.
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
  int64_t row_id = 0;         // the `files` row the stamp belongs to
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
  Stamp& add_new(std::string_view path);

  std::size_t size() const { return size_; }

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
  static constexpr std::size_t kRestartInterval = 16;
  static constexpr uint64_t kEmpty = 0;  // slots hold the path's hash << 32 | (record index + 1)

  Record& record(std::size_t index) { return record_blocks_[index / kRecordsPerBlock][index % kRecordsPerBlock]; }
  const char* keep_text(std::string_view text);
  Record& append(std::string_view path);
  void rebuild_path(std::size_t index, std::string& path);  // the whole path of a record
  bool path_is(std::size_t index, std::string_view path);
  void index_record(std::size_t index, std::string_view path);
  void index_from(std::size_t first);  // indexes records [first, size_)

  std::vector<std::unique_ptr<Record[]>> record_blocks_;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  char* text_free_ = nullptr;  // unused space at the end of the last text block
  std::size_t text_left_ = 0;
  std::string last_path_;      // the whole path of the last record
  std::vector<uint64_t> slots_;  // built at the first lookup the cursor misses
  std::size_t indexed_ = 0;    // records [0, indexed_) are in `slots_`
  std::size_t cursor_ = 0;     // the record after the last one found
  std::string cursor_path_;    // the whole path of the record before `cursor_`
  std::string scratch_;
};

}  // namespace norrith
