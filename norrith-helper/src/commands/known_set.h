// The sync client's view of its files: the `knownPaths` and `knownMtimes`
// request values, `|`-separated lists that come from outside and may be of
// any size, disagree in count, or hold empty items. The set is kept as
// offsets into those texts, so a request of a million paths is held once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace norrith {

class KnownSet {
 public:
  // Pairs the i-th time with the i-th path; times beyond the paths and paths
  // beyond the times are left without a pair, and for a path named twice the
  // later pair wins. An empty `paths_text` is no known set at all. Both texts
  // must stay alive and unchanged while the set is used, and each must be
  // shorter than 4 GiB (the line reader refuses lines of 2 GiB and more).
  KnownSet(std::string_view paths_text, std::string_view times_text);

  // No known set at all (not: a set of one empty path).
  bool empty() const { return entries_.empty(); }
  // Distinct paths.
  std::size_t size() const { return entries_.size(); }

  // The distinct paths, each once, in the order first named.
  std::string_view path(std::size_t index) const;
  // The place of a path in that order; nothing when it is not known.
  // Fastest when paths are asked for in the order named. Not safe to call
  // from two threads at once.
  std::optional<std::size_t> find(std::string_view path) const;
  // The time paired with the path at `index`; nothing when it has no pair.
  std::optional<std::string_view> time(std::size_t index) const;

  // Drops the lookup table; `path`, `time` and the entries' order remain
  // (for writing answers after the last lookup).
  void release_lookup();

 private:
  struct Entry {
    uint32_t path;  // offset of the path in the paths text
    uint32_t time;  // offset of the paired time plus one; 0 without a pair
  };
  static std::string_view item_at(std::string_view text, std::size_t offset);
  // The slot holding `path` with hash `hash`, or the empty slot where it belongs.
  std::size_t slot_of(std::string_view path, uint64_t hash) const;

  std::string_view paths_text_;
  std::string_view times_text_;
  std::vector<Entry> entries_;
  // Open addressing with linear probing: each slot holds the entry index
  // plus one (0 = empty) in its low half and the high half of the path's
  // hash in its high half, so most mismatches are seen without reading the
  // path. At most half the slots are used.
  std::vector<uint64_t> slots_;
  // The entry after the one `find` found last: where it looks first.
  mutable std::size_t next_ = 0;
};

}  // namespace norrith
