// The change stamps of one refresh, held compactly: paths packed into large
// text blocks, times as integer keys, records in fixed-size blocks, and an
// open-addressing index over them. Nothing is copied as the table grows, so
// its peak memory stays close to what it holds, and a large account costs a
// few hundred allocations rather than several per entry.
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

  // Calls `visit(path, stamp)` for every path in the order they were added.
  template <typename Visit>
  void for_each(Visit&& visit) {
    for (std::size_t i = 0; i < size_; ++i) {
      Record& entry = record(i);
      visit(std::string_view(entry.path, entry.length), entry.stamp);
    }
  }

 private:
  struct Record {
    const char* path;
    uint32_t length;
    uint32_t hash;
    Stamp stamp;
  };
  static constexpr std::size_t kRecordsPerBlock = 4096;
  static constexpr std::size_t kTextBlockBytes = 256 * 1024;
  static constexpr uint32_t kEmpty = 0;  // slots hold record index + 1

  Record& record(std::size_t index) { return record_blocks_[index / kRecordsPerBlock][index % kRecordsPerBlock]; }
  const char* keep_text(std::string_view path);
  Record& append(std::string_view path, uint32_t hash);
  void index_record(std::size_t index);
  void grow_index();

  std::vector<std::unique_ptr<Record[]>> record_blocks_;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  char* text_free_ = nullptr;  // unused space at the end of the last text block
  std::size_t text_left_ = 0;
  std::vector<uint32_t> slots_;
  std::size_t indexed_ = 0;  // records [0, indexed_) are in `slots_`
  std::size_t cursor_ = 0;   // the record after the last one found
};

}  // namespace norrith
