// Per-path debouncing for the change notifier: holds the events of each path
// until the path has been quiet for the quiet time, then hands them out
// merged, one change per path (or per rename pair), in the order in which the
// paths were first seen. Pure bookkeeping: times come in as arguments and
// nothing here sleeps, reads a clock or touches the file system.
#pragma once

#include "watcher/notifier.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norrith {

class Debouncer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Debouncer(Clock::duration quiet_time);

  // Records an event for one path.
  void add(std::string_view path, Clock::time_point now);

  // Records a rename: the two paths are delivered together, the old one
  // first, and stay held until neither has seen an event for the quiet time.
  void add_rename(std::string_view from, std::string_view to, Clock::time_point now);

  // Removes and returns every change that has been quiet for the quiet time
  // at `now`, in the order of their first event.
  std::vector<ChangeEvent> take_settled(Clock::time_point now);

  // Removes and returns every held change, settled or not, in the order of
  // their first event: a request waits for them.
  std::vector<ChangeEvent> take_all();

  bool empty() const { return groups_.empty(); }

  // When the oldest held change will have been quiet for the quiet time (it
  // settles then unless another event comes); only when not empty.
  Clock::time_point next_settle() const { return groups_.front().last_event + quiet_time_; }

 private:
  // Paths that are delivered as one change. The paths point at the keys of
  // `group_of_path_`, which stay put while their nodes live.
  struct Group {
    std::vector<const std::string*> paths;
    std::uint64_t first_seen = 0;
    Clock::time_point last_event;
  };
  using Groups = std::list<Group>;

  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const {
      return std::hash<std::string_view>{}(path);
    }
  };

  // Removes and returns the groups before `end`.
  std::vector<ChangeEvent> take_until(Groups::iterator end);
  Groups::iterator new_group(Clock::time_point now);
  // Gives a path that has no group yet to `group`.
  void adopt(Groups::iterator group, std::string_view path);
  void touch(Groups::iterator group, Clock::time_point now);

  Clock::duration quiet_time_;
  std::uint64_t next_sequence_ = 0;
  // Ordered by last event, oldest first, so the settled groups are a prefix.
  Groups groups_;
  std::unordered_map<std::string, Groups::iterator, PathHash, std::equal_to<>> group_of_path_;
};

}  // namespace norrith
