// Stamp table: linear probing at most half full over a dense record array.
#include "index/stamp_table.h"

#include <functional>

namespace norrith {

namespace {

uint32_t hash_path(std::string_view path) {
  std::size_t full = std::hash<std::string_view>{}(path);
  return static_cast<uint32_t>(full ^ (full >> 32));
}

}  // namespace

void StampTable::reserve(std::size_t paths, std::size_t text_bytes) {
  records_.reserve(paths);
  text_.reserve(text_bytes);
  std::size_t capacity = 16;
  while (capacity < paths * 2) capacity *= 2;
  if (capacity > slots_.size()) grow_index(capacity);
}

void StampTable::grow_index(std::size_t capacity) {
  slots_.assign(capacity, kEmpty);
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    std::size_t slot = records_[i].hash & mask;
    while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(i + 1);
  }
}

Stamp& StampTable::find_or_add(std::string_view path) {
  if ((records_.size() + 1) * 2 > slots_.size()) grow_index(slots_.empty() ? 16 : slots_.size() * 2);
  const uint32_t hash = hash_path(path);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  for (; slots_[slot] != kEmpty; slot = (slot + 1) & mask) {
    Record& record = records_[slots_[slot] - 1];
    if (record.hash == hash && record.length == path.size() &&
        std::string_view(text_).substr(record.offset, record.length) == path) {
      return record.stamp;
    }
  }
  records_.push_back(Record{text_.size(), static_cast<uint32_t>(path.size()), hash, Stamp{}});
  text_.append(path);
  slots_[slot] = static_cast<uint32_t>(records_.size());
  return records_.back().stamp;
}

}  // namespace norrith
