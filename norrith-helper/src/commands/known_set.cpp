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
  // Pages of the reserve that duplicates leave unused are never touched.
  entries_.reserve(items);

  std::size_t path_at = 0;
  std::size_t time_at = 0;
  bool times_left = !times_text.empty();
  for (;;) {
    std::string_view path = item_at(paths_text, path_at);
    uint64_t hash = hash_of(path);
    std::size_t slot = slot_of(path, hash);
    if (slots_[slot] == 0) {
      entries_.push_back({static_cast<uint32_t>(path_at), 0});
      slots_[slot] = tag_of(hash) | entries_.size();
    }
    if (times_left) {
      entries_[(slots_[slot] & 0xFFFFFFFFu) - 1].time = static_cast<uint32_t>(time_at + 1);
      std::size_t bar = times_text.find('|', time_at);
      times_left = bar != std::string_view::npos;
      time_at = bar + 1;
    }
    path_at += path.size();
    if (path_at == paths_text.size()) break;
    ++path_at;  // the bar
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
  uint64_t held = slots_[slot_of(path, hash_of(path))];
  if (held == 0) return std::nullopt;
  return static_cast<std::size_t>((held & 0xFFFFFFFFu) - 1);
}

std::optional<std::string_view> KnownSet::time(std::size_t index) const {
  uint32_t time = entries_[index].time;
  if (time == 0) return std::nullopt;
  return item_at(times_text_, time - 1);
}

void KnownSet::release_lookup() { std::vector<uint64_t>().swap(slots_); }

}  // namespace norrith
