// Watch table: a hash map by descriptor for the per-event lookup and an
// ordered map by path, where a subtree is one contiguous range.
#include "watcher/watch_table.h"

namespace norrith {

bool WatchTable::add(int descriptor, const std::string& path, bool recursive,
                     const std::vector<std::string>* arms_except) {
  if (recursive) arms_except = nullptr;
  // An entry already known is left untouched by try_emplace. A new one carries the current round,
  // so take_unconfirmed() keeps it until another round begins.
  auto [entry, inserted] =
      by_descriptor_.try_emplace(descriptor, WatchedDirectory{path, recursive, arms_except, round_, false});
  if (!inserted) {
    // Watching a folder recursively under its own path covers what is below
    // it; reaching it again under another path (a link) changes nothing.
    WatchedDirectory& known = entry->second;
    if (known.path == path) {
      // The mode only widens: a recursive watch never turns flat again, and a null list does not
      // clear an earlier one.
      known.recursive = known.recursive || recursive;
      if (known.recursive) {
        known.arms_except = nullptr;
      } else if (arms_except != nullptr) {
        known.arms_except = arms_except;
      }
    }
    return false;
  }
  // A folder removed and created again under the same name gets a new
  // descriptor before the old one's end is read; the path then means the new.
  by_path_.insert_or_assign(path, descriptor);
  return true;
}

WatchTable::Confirmed WatchTable::confirm(int descriptor, const std::string& path, bool recursive,
                                          const std::vector<std::string>* arms_except) {
  auto known = by_descriptor_.find(descriptor);
  if (known == by_descriptor_.end()) {
    add(descriptor, path, recursive, arms_except);
    // The flag lets the folder's contents be reported once, through either claim() or
    // take_unreported().
    by_descriptor_.at(descriptor).unreported = true;
    unreported_.push_back(descriptor);
    return Confirmed::kNew;
  }
  WatchedDirectory& entry = known->second;
  // Tested before the path, so that a second way to a folder already met this round is not
  // mistaken for a move.
  if (entry.confirmed == round_) return Confirmed::kThisRound;
  // The entry keeps its old round, so take_unconfirmed() drops it unless it is confirmed or
  // removed first.
  if (entry.path != path) return Confirmed::kMoved;
  add(descriptor, path, recursive, arms_except);
  entry.confirmed = round_;
  return Confirmed::kKnown;
}

WatchTable::Confirmed WatchTable::confirm_named(int descriptor, const std::string& path, bool recursive,
                                                const std::vector<std::string>* arms_except) {
  auto known = by_descriptor_.find(descriptor);
  if (known == by_descriptor_.end() || known->second.path == path) {
    return confirm(descriptor, path, recursive, arms_except);
  }
  // Stamping the round keeps the entry from being dropped; a later confirm() of it in this round
  // answers kThisRound.
  known->second.confirmed = round_;
  return Confirmed::kThisRound;
}

void WatchTable::confirm_subtree(std::string_view path) {
  const std::string prefix = std::string(path) + '/';
  // at() relies on a rule every removal here keeps: a descriptor named in by_path_ also has an
  // entry in by_descriptor_.
  auto mark = [&](int descriptor) { by_descriptor_.at(descriptor).confirmed = round_; };
  if (auto self = by_path_.find(path); self != by_path_.end()) mark(self->second);
  for (auto it = by_path_.lower_bound(prefix); it != by_path_.end() && it->first.starts_with(prefix); ++it) {
    mark(it->second);
  }
}

std::vector<int> WatchTable::take_unconfirmed() {
  std::vector<int> taken;
  for (auto it = by_descriptor_.begin(); it != by_descriptor_.end();) {
    if (it->second.confirmed == round_) {
      ++it;
      continue;
    }
    auto path_entry = by_path_.find(it->second.path);
    // The path may already belong to a newer descriptor: if 4 stood for "a" and 9 replaced it,
    // forgetting 4 must leave "a" pointing to 9.
    if (path_entry != by_path_.end() && path_entry->second == it->first) by_path_.erase(path_entry);
    taken.push_back(it->first);
    it = by_descriptor_.erase(it);
  }
  return taken;
}

bool WatchTable::claim(int descriptor) {
  auto entry = by_descriptor_.find(descriptor);
  if (entry == by_descriptor_.end() || !entry->second.unreported) return false;
  // The descriptor stays in unreported_; take_unreported() skips it because the flag is cleared.
  entry->second.unreported = false;
  return true;
}

std::vector<std::string> WatchTable::take_unreported() {
  std::vector<std::string> paths;
  for (int descriptor : unreported_) {
    auto entry = by_descriptor_.find(descriptor);
    // The flag decides, not the list. A descriptor forgotten and added again can be listed twice,
    // but its path is returned once.
    if (entry == by_descriptor_.end() || !entry->second.unreported) continue;
    entry->second.unreported = false;
    paths.push_back(entry->second.path);
  }
  unreported_.clear();
  return paths;
}

const WatchedDirectory* WatchTable::find(int descriptor) const {
  auto entry = by_descriptor_.find(descriptor);
  // The pointer holds until this entry is erased; adding other entries does not move it.
  return entry == by_descriptor_.end() ? nullptr : &entry->second;
}

void WatchTable::remove(int descriptor) {
  auto entry = by_descriptor_.find(descriptor);
  if (entry == by_descriptor_.end()) return;
  // The path is looked up while the entry still exists, since its text is needed to find the other
  // map's entry.
  auto path_entry = by_path_.find(entry->second.path);
  if (path_entry != by_path_.end() && path_entry->second == descriptor) by_path_.erase(path_entry);
  by_descriptor_.erase(entry);
}

std::vector<int> WatchTable::take_subtree(std::string_view path) {
  // Copied first: `path` may be the text of an entry removed below.
  std::string prefix(path);
  std::vector<int> taken;
  // Erases from both maps and returns the next path, so the loop below can go on. A descriptor
  // whose path was taken over by a newer one is not reached here.
  auto take = [&](decltype(by_path_)::iterator entry) {
    taken.push_back(entry->second);
    by_descriptor_.erase(entry->second);
    return by_path_.erase(entry);
  };
  auto self = by_path_.find(prefix);
  if (self != by_path_.end()) take(self);

  // A path of "/" is not turned into "//", which would miss the folders below it, and an empty
  // path becomes "/", which covers every absolute path.
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  auto below = by_path_.lower_bound(prefix);
  while (below != by_path_.end() && below->first.starts_with(prefix)) below = take(below);
  return taken;
}

}  // namespace norrith
