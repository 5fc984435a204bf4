// Debouncer bookkeeping: a hash map from path to its group, and the groups in
// a list ordered by their last event, so a tick only looks at the groups that
// have settled and every event costs one lookup and one splice.
#include "watcher/debouncer.h"

#include <algorithm>
#include <utility>

namespace norrith {

Debouncer::Debouncer(Clock::duration quiet_time) : quiet_time_(quiet_time) {}

void Debouncer::add(std::string_view path, Clock::time_point now) {
  auto found = group_of_path_.find(path);
  if (found != group_of_path_.end()) {
    touch(found->second, now);
    return;
  }
  adopt(new_group(now), path);
}

void Debouncer::add_rename(std::string_view from, std::string_view to, Clock::time_point now) {
  auto from_entry = group_of_path_.find(from);
  auto to_entry = group_of_path_.find(to);
  Groups::iterator group;
  if (from_entry != group_of_path_.end()) {
    group = from_entry->second;
  } else {
    group = new_group(now);
    adopt(group, from);
  }
  if (to_entry == group_of_path_.end()) {
    adopt(group, to);
  } else if (to_entry->second != group) {
    // Both paths already have changes held: deliver them as one, keeping the
    // old path's paths first and the earlier first-seen position.
    Groups::iterator other = to_entry->second;
    for (const std::string* path : other->paths) {
      group->paths.push_back(path);
      group_of_path_.find(*path)->second = group;
    }
    group->first_seen = std::min(group->first_seen, other->first_seen);
    groups_.erase(other);
  }
  touch(group, now);
}

std::vector<ChangeEvent> Debouncer::take_settled(Clock::time_point now) {
  auto settled_end = groups_.begin();
  while (settled_end != groups_.end() && now - settled_end->last_event >= quiet_time_) {
    ++settled_end;
  }
  return take_until(settled_end);
}

std::vector<ChangeEvent> Debouncer::take_all() { return take_until(groups_.end()); }

std::vector<ChangeEvent> Debouncer::take_until(Groups::iterator settled_end) {
  if (settled_end == groups_.begin()) return {};

  Groups settled;
  settled.splice(settled.begin(), groups_, groups_.begin(), settled_end);
  settled.sort([](const Group& a, const Group& b) { return a.first_seen < b.first_seen; });

  std::vector<ChangeEvent> events;
  events.reserve(settled.size());
  for (const Group& group : settled) {
    ChangeEvent& event = events.emplace_back();
    event.paths.reserve(group.paths.size());
    for (const std::string* path : group.paths) {
      // Extracting the node hands its key over without copying the text.
      auto node = group_of_path_.extract(group_of_path_.find(*path));
      event.paths.push_back(std::move(node.key()));
    }
  }
  return events;
}

Debouncer::Groups::iterator Debouncer::new_group(Clock::time_point now) {
  groups_.push_back(Group{{}, next_sequence_++, now});
  return std::prev(groups_.end());
}

void Debouncer::adopt(Groups::iterator group, std::string_view path) {
  auto entry = group_of_path_.emplace(std::string(path), group).first;
  group->paths.push_back(&entry->first);
}

void Debouncer::touch(Groups::iterator group, Clock::time_point now) {
  group->last_event = now;
  groups_.splice(groups_.end(), groups_, group);
}

}  // namespace norrith
