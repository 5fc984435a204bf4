// The change stamps of one refresh, held compactly: every path once in one
// text buffer, times as integer keys, and an open-addressing index over the
// records, so that a large account costs a few allocations, not several per
// entry.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // reference lasts until the next call that adds a path.
  Stamp& find_or_add(std::string_view path);

  std::size_t size() const { return records_.size(); }
  void reserve(std::size_t paths, std::size_t text_bytes);

  // Calls `visit(path, stamp)` for every path in the order they were added.
  template <typename Visit>
  void for_each(Visit&& visit) {
    for (Record& record : records_) visit(std::string_view(text_).substr(record.offset, record.length), record.stamp);
  }

 private:
  struct Record {
    std::size_t offset;
    uint32_t length;
    uint32_t hash;
    Stamp stamp;
  };
  static constexpr uint32_t kEmpty = 0;  // slots hold record index + 1

  void grow_index(std::size_t capacity);

  std::string text_;
  std::vector<Record> records_;
  std::vector<uint32_t> slots_;
};

}  // namespace norrith
