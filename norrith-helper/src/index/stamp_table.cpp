// Stamp table: linear probing at most half full over blocks of records.
#include "index/stamp_table.h"

#include <cstring>
#include <functional>

namespace norrith {

namespace {

uint32_t hash_path(std::string_view path) {
  std::size_t full = std::hash<std::string_view>{}(path);
  return static_cast<uint32_t>(full ^ (full >> 32));
}

}  // namespace

const char* StampTable::keep_text(std::string_view path) {
  if (path.size() > text_left_) {
    // A path too long for a shared block gets one of its own, and the
    // current block stays open for the next paths.
    if (path.size() > kTextBlockBytes / 4) {
      text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(path.size()));
      char* own = text_blocks_.back().get();
      std::memcpy(own, path.data(), path.size());
      return own;
    }
    text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(kTextBlockBytes));
    text_free_ = text_blocks_.back().get();
    text_left_ = kTextBlockBytes;
  }
  char* kept = text_free_;
  if (!path.empty()) std::memcpy(kept, path.data(), path.size());
  text_free_ += path.size();
  text_left_ -= path.size();
  return kept;
}

void StampTable::index_record(std::size_t index) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = record(index).hash & mask;
  while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
  slots_[slot] = static_cast<uint32_t>(index + 1);
}

void StampTable::grow_index() {
  std::size_t wanted = slots_.empty() ? 16 : slots_.size();
  while ((size_ + 1) * 2 > wanted) wanted *= 2;
  slots_.assign(wanted, kEmpty);
  for (std::size_t i = 0; i < size_; ++i) index_record(i);
  indexed_ = size_;
}

StampTable::Record& StampTable::append(std::string_view path, uint32_t hash) {
  if (size_ == record_blocks_.size() * kRecordsPerBlock) {
    record_blocks_.push_back(std::make_unique<Record[]>(kRecordsPerBlock));
  }
  Record& added = record(size_);
  added = Record{keep_text(path), static_cast<uint32_t>(path.size()), hash, Stamp{}};
  ++size_;
  return added;
}

Stamp& StampTable::add_new(std::string_view path) { return append(path, hash_path(path)).stamp; }

Stamp& StampTable::find_or_add(std::string_view path) {
  if (cursor_ < size_) {
    Record& next = record(cursor_);
    if (next.length == path.size() && std::memcmp(next.path, path.data(), path.size()) == 0) {
      ++cursor_;
      return next.stamp;
    }
  }
  if (indexed_ < size_ || (size_ + 1) * 2 > slots_.size()) {
    if ((size_ + 1) * 2 > slots_.size()) {
      grow_index();
    } else {
      for (; indexed_ < size_; ++indexed_) index_record(indexed_);
    }
  }
  const uint32_t hash = hash_path(path);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  for (; slots_[slot] != kEmpty; slot = (slot + 1) & mask) {
    const std::size_t index = slots_[slot] - 1;
    Record& entry = record(index);
    if (entry.hash == hash && std::string_view(entry.path, entry.length) == path) {
      cursor_ = index + 1;
      return entry.stamp;
    }
  }
  Record& added = append(path, hash);
  slots_[slot] = static_cast<uint32_t>(size_);
  indexed_ = size_;
  return added.stamp;
}

}  // namespace norrith
