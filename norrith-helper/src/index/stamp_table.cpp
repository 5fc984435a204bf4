// Stamp table: prefix-shared paths, a cursor in load order, and linear
// probing at most half full over blocks of records, built when first needed.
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

constexpr uint64_t slot_of(uint32_t hash, std::size_t index) {
  return static_cast<uint64_t>(hash) << 32 | static_cast<uint64_t>(index + 1);
}

}  // namespace

const char* StampTable::keep_text(std::string_view text) {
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
  if (!text.empty()) std::memcpy(kept, text.data(), text.size());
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

void StampTable::rebuild_path(std::size_t index, std::string& path) {
  path.clear();
  for (std::size_t i = index - index % kRestartInterval; i <= index; ++i) {
    const Record& entry = record(i);
    path.resize(entry.shared);
    path.append(entry.suffix, entry.suffix_length);
  }
}

bool StampTable::path_is(std::size_t index, std::string_view path) {
  const Record& entry = record(index);
  if (entry.shared + static_cast<std::size_t>(entry.suffix_length) != path.size() ||
      std::memcmp(path.data() + entry.shared, entry.suffix, entry.suffix_length) != 0) {
    return false;
  }
  rebuild_path(index, scratch_);
  return scratch_ == path;
}

void StampTable::index_record(std::size_t index, std::string_view path) {
  const uint32_t hash = hash_path(path);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
  slots_[slot] = slot_of(hash, index);
}

void StampTable::index_from(std::size_t first) {
  if (first >= size_) return;
  rebuild_path(first, scratch_);
  index_record(first, scratch_);
  for (std::size_t i = first + 1; i < size_; ++i) {
    const Record& entry = record(i);
    scratch_.resize(entry.shared);
    scratch_.append(entry.suffix, entry.suffix_length);
    index_record(i, scratch_);
  }
  indexed_ = size_;
}

Stamp& StampTable::add_new(std::string_view path) { return append(path).stamp; }

Stamp& StampTable::find_or_add(std::string_view path) {
  // The cursor's record: its path is the one before it (kept whole in
  // `cursor_path_`) cut to `shared`, then its suffix.
  if (cursor_ < size_) {
    Record& next = record(cursor_);
    if (next.shared + static_cast<std::size_t>(next.suffix_length) == path.size() &&
        next.shared <= cursor_path_.size() && std::memcmp(path.data(), cursor_path_.data(), next.shared) == 0 &&
        std::memcmp(path.data() + next.shared, next.suffix, next.suffix_length) == 0) {
      cursor_path_.resize(next.shared);
      cursor_path_.append(next.suffix, next.suffix_length);
      ++cursor_;
      return next.stamp;
    }
  }

  if ((size_ + 1) * 2 > slots_.size()) {
    std::size_t wanted = slots_.empty() ? 16 : slots_.size();
    while ((size_ + 1) * 2 > wanted) wanted *= 2;
    slots_.assign(wanted, kEmpty);
    index_from(0);
  } else if (indexed_ < size_) {
    index_from(indexed_);
  }
  const uint32_t hash = hash_path(path);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  for (; slots_[slot] != kEmpty; slot = (slot + 1) & mask) {
    if (static_cast<uint32_t>(slots_[slot] >> 32) != hash) continue;
    const std::size_t index = static_cast<std::size_t>(slots_[slot] & 0xFFFFFFFFu) - 1;
    if (path_is(index, path)) {
      cursor_ = index + 1;
      cursor_path_.assign(path);
      return record(index).stamp;
    }
  }
  Record& added = append(path);
  slots_[slot] = slot_of(hash, size_ - 1);
  indexed_ = size_;
  return added.stamp;
}

}  // namespace norrith
