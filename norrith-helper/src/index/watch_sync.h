// What the index store asks of a live watcher before a request: whether the
// account's index already holds every change made before the request, so
// that the request need not walk the account's tree. Declared here, beside
// the store that asks; the watcher implements it and the program installs
// it, so the index knows nothing of the watcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace norrith {

// The answer to a request: fresh, or the reason the request must walk.
struct SyncVerdict {
  bool fresh = false;
  std::string reason;  // when not fresh: why, for the log
};

// What a request's walk of an account met, for the watcher's vouching.
struct WalkReport {
  bool complete = false;    // the walk ran to its end and wrote everything
  bool links_met = false;   // it met a link that the link rule might follow (followed or not)
  bool outdated = false;    // the index is of the previous version, its successor still to take over
};

class WatchSync {
 public:
  virtual ~WatchSync() = default;

  // Brings the index of the account whose storage root is `storage_root` up
  // to every change completed before the call, waiting at most `bound`:
  // fresh only when the watcher can vouch that the index then equals what a
  // walk gives.
  virtual SyncVerdict synchronise(const std::string& storage_root, std::chrono::steady_clock::duration bound) = 0;

  // A request's full walk of the account is about to start: a token for
  // walk_ended(). Taken before the walk, so that a change the watcher may
  // have missed while the walk ran makes the walk vouch for nothing.
  virtual uint64_t walk_starting(const std::string& storage_root) = 0;

  // The walk that walk_starting() announced has ended.
  virtual void walk_ended(const std::string& storage_root, uint64_t token, const WalkReport& report) = 0;
};

}  // namespace norrith
