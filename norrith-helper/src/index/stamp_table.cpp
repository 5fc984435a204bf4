// Stamp table: prefix-shared paths and linear probing at most half full.
#include "index/stamp_table.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace norrith {

namespace {

uint32_t hash_path(std::string_view path) {
  std::size_t full = std::hash<std::string_view>{}(path);
  return static_cast<uint32_t>(full ^ (full >> 32));
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

const char* StampTable::keep_text(std::string_view text) {
  // Never null, so that comparing an empty suffix is well defined.
  if (text.empty()) return "";
  if (text.size() > text_left_) {
    // A text too long for a shared block gets one of its own, and the
    // current block stays open for the next ones.
    if (text.size() > kTextBlockBytes / 4) {
      text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
      char* own = text_blocks_.back().get();
      std::memcpy(own, text.data(), text.size());
      return own;
    }
    text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(kTextBlockBytes));
    text_free_ = text_blocks_.back().get();
    text_left_ = kTextBlockBytes;
  }
  char* kept = text_free_;
  std::memcpy(kept, text.data(), text.size());
  text_free_ += text.size();
  text_left_ -= text.size();
  return kept;
}

StampTable::Record& StampTable::append(std::string_view path) {
  if (size_ == record_blocks_.size() * kRecordsPerBlock) {
    record_blocks_.push_back(std::make_unique<Record[]>(kRecordsPerBlock));
  }
  const std::size_t shared = size_ % kRestartInterval == 0 ? 0 : common_prefix(last_path_, path);
  const std::string_view suffix = path.substr(shared);
  Record& added = record(size_);
  added = Record{keep_text(suffix), static_cast<uint32_t>(suffix.size()), static_cast<uint32_t>(shared), Stamp{}};
  last_path_.resize(shared);
  last_path_.append(suffix);
  ++size_;
  return added;
}

bool StampTable::path_is(std::size_t index, std::string_view path) {
  const Record& last = record(index);
  if (last.shared + static_cast<std::size_t>(last.suffix_length) != path.size() ||
      std::memcmp(path.data() + last.shared, last.suffix, last.suffix_length) != 0) {
    return false;
  }
  // The first `needed` bytes of the path must be those of the records
  // before, each giving the bytes past its own shared part; a restart
  // shares nothing, so the walk back ends there at the latest.
  std::size_t needed = last.shared;
  for (std::size_t i = index; needed > 0;) {
    const Record& entry = record(--i);
    if (needed > entry.shared) {
      if (std::memcmp(path.data() + entry.shared, entry.suffix, needed - entry.shared) != 0) return false;
      needed = entry.shared;
    }
  }
  return true;
}

void StampTable::index_record(std::size_t index, std::string_view path) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash_path(path) & mask;
  while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
  slots_[slot] = static_cast<uint32_t>(index + 1);
}

void StampTable::make_room() {
  if ((size_ + 1) * 2 <= slots_.size()) return;
  slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, kEmpty);
  // Every path again, rebuilt in order from the record before it.
  std::string& path = scratch_;
  path.clear();
  for (std::size_t i = 0; i < size_; ++i) {
    const Record& entry = record(i);
    path.resize(entry.shared);
    path.append(entry.suffix, entry.suffix_length);
    index_record(i, path);
  }
}

void StampTable::reserve(std::size_t paths) {
  if (size_ != 0) return;
  std::size_t wanted = slots_.empty() ? 16 : slots_.size();
  while ((paths + 1) * 2 > wanted) wanted *= 2;
  if (wanted > slots_.size()) slots_.assign(wanted, kEmpty);
}

std::size_t StampTable::forget_seen() {
  std::size_t stored = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    Stamp& stamp = record(i).stamp;
    stamp.seen = false;
    stored += stamp.stored ? 1 : 0;
  }
  return stored;
}

Stamp& StampTable::add_new(std::string_view path) {
  make_room();
  Record& added = append(path);
  index_record(size_ - 1, path);
  return added.stamp;
}

Stamp& StampTable::find_or_add(std::string_view path) {
  make_room();
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash_path(path) & mask;
  for (; slots_[slot] != kEmpty; slot = (slot + 1) & mask) {
    const std::size_t index = slots_[slot] - 1;
    if (path_is(index, path)) return record(index).stamp;
  }
  Record& added = append(path);
  slots_[slot] = static_cast<uint32_t>(size_);
  return added.stamp;
}

}  // namespace norrith
