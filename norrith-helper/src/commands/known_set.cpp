// Splitting of the sync client's known paths and times into an
// open-addressing table of offsets.
#include "commands/known_set.h"

#include <algorithm>
#include <functional>

namespace norrith {

namespace {

uint64_t hash_of(std::string_view path) { return std::hash<std::string_view>{}(path); }

uint64_t tag_of(uint64_t hash) { return hash & 0xFFFFFFFF00000000u; }

}  // namespace

std::string_view KnownSet::item_at(std::string_view text, std::size_t offset) {
  std::string_view rest = text.substr(offset);
  return rest.substr(0, rest.find('|'));
}

KnownSet::KnownSet(std::string_view paths_text, std::string_view times_text)
    : paths_text_(paths_text), times_text_(times_text) {
  if (paths_text.empty()) return;
  std::size_t items = static_cast<std::size_t>(std::count(paths_text.begin(), paths_text.end(), '|')) + 1;
  std::size_t slot_count = 16;
  while (slot_count < 2 * items) slot_count *= 2;
  slots_.assign(slot_count, 0);
  const std::size_t mask = slot_count - 1;
  // Pages of the reserve that duplicates leave unused are never touched.
  entries_.reserve(items);

  // Items are hashed a few places ahead of their insertion and the slot
  // each starts probing at is fetched meanwhile: a large table is read at
  // random, and a fetch that waits for the one before it would stall on
  // every item. Items are still inserted in the order named.
  struct Ahead {
    std::size_t at;
    std::size_t size;
    uint64_t hash;
  };
  constexpr std::size_t kAhead = 8;
  Ahead ahead[kAhead];
  std::size_t queued = 0;    // items hashed
  std::size_t inserted = 0;  // items inserted
  std::size_t next_at = 0;   // where the next item to hash starts; past the text when none is left
  auto hash_next = [&] {
    std::string_view path = item_at(paths_text, next_at);
    uint64_t hash = hash_of(path);
    __builtin_prefetch(&slots_[static_cast<std::size_t>(hash) & mask]);
    ahead[queued % kAhead] = {next_at, path.size(), hash};
    ++queued;
    next_at += path.size() + 1;  // past the bar
  };

  std::size_t time_at = 0;
  bool times_left = !times_text.empty();
  while (inserted < items) {
    while (queued < items && queued - inserted < kAhead) hash_next();
    const Ahead& item = ahead[inserted % kAhead];
    ++inserted;
    std::string_view path = paths_text.substr(item.at, item.size);
    std::size_t slot = slot_of(path, item.hash);
    if (slots_[slot] == 0) {
      entries_.push_back({static_cast<uint32_t>(item.at), 0});
      slots_[slot] = tag_of(item.hash) | entries_.size();
    }
    if (times_left) {
      entries_[(slots_[slot] & 0xFFFFFFFFu) - 1].time = static_cast<uint32_t>(time_at + 1);
      std::size_t bar = times_text.find('|', time_at);
      times_left = bar != std::string_view::npos;
      time_at = bar + 1;
    }
  }
}

std::size_t KnownSet::slot_of(std::string_view path, uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const uint64_t tag = tag_of(hash);
  for (std::size_t slot = static_cast<std::size_t>(hash) & mask;; slot = (slot + 1) & mask) {
    uint64_t held = slots_[slot];
    if (held == 0) return slot;
    if (tag_of(held) != tag) continue;
    std::size_t offset = entries_[(held & 0xFFFFFFFFu) - 1].path;
    // The held path equals `path` when its text starts with it and ends there.
    if (paths_text_.compare(offset, path.size(), path) == 0 &&
        (offset + path.size() == paths_text_.size() || paths_text_[offset + path.size()] == '|')) {
      return slot;
    }
  }
}

std::string_view KnownSet::path(std::size_t index) const { return item_at(paths_text_, entries_[index].path); }

std::optional<std::size_t> KnownSet::find(std::string_view path) const {
  // Items are split at bars, so a path holding one is never known (and must
  // not match an item followed by its neighbours).
  if (slots_.empty() || path.find('|') != std::string_view::npos) return std::nullopt;
  // Paths are mostly asked for in the order the client named them: the
  // path after the last one found is tried before the table. The distinct
  // paths are each held once, so the one equal to `path` is its place.
  if (next_ < entries_.size() && item_at(paths_text_, entries_[next_].path) == path) return next_++;
  uint64_t held = slots_[slot_of(path, hash_of(path))];
  if (held == 0) return std::nullopt;
  next_ = static_cast<std::size_t>(held & 0xFFFFFFFFu);
  return next_ - 1;
}

std::optional<std::string_view> KnownSet::time(std::size_t index) const {
  uint32_t time = entries_[index].time;
  if (time == 0) return std::nullopt;
  return item_at(times_text_, time - 1);
}

void KnownSet::release_lookup() { std::vector<uint64_t>().swap(slots_); }

}  // namespace norrith
