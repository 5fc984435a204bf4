// Change application: brings an account's index in line with the current
// state of changed paths on disk and records the outcomes for the hub.
#pragma once

#include "index/kept_connections.h"
#include "watcher/pending_changes.h"
#include "watcher/root_lookup.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace norrith {

struct Config;

// One transaction writes at most this many changes: at about a tenth of a
// millisecond each (a few statements and the full-text tokenizing), a refresh
// of the same index waits well under a second for the lock, far inside its
// busy timeout (5 s), however large the window.
inline constexpr std::size_t kChunkChanges = 1000;
// Entries are built (documents read and their text extracted) before the
// transaction that writes them; once building the chunk has taken this long
// it is written and published, so that a window full of documents reaches
// the hub piece by piece, as it did change by change.
inline constexpr std::chrono::milliseconds kChunkBuildTime{200};
// Nor do a chunk's built entries hold more keyword text than this.
inline constexpr std::size_t kChunkKeywordBytes = 16u << 20;

enum class ApplyOutcome {
  Done,        // applied, or nothing to apply
  NotWritten,  // the index could not be written (locked, a failed write): apply it again later
};

// Folders whose changes could not be read now (the helper may not list
// them), per storage root, as raw paths below it: each is walked again when
// a change at, above or below it arrives (its own change when it becomes
// readable, at the latest).
struct UnreadFolders {
  std::map<std::string, std::set<std::string>> by_root;
  // Beside them, per storage root, the followed links to folders inside the
  // storage that change application met (link -> target, raw paths below
  // the root): a change below a target is applied below each link too.
  std::map<std::string, std::map<std::string, std::string>> links_by_root;
  // And the links whose target the backend does not show under them: a
  // link that leads nowhere, into a folder that cannot be read now, out of
  // the storage (followed under `follow_links = all`: no change there is
  // seen as this account's), or through a link the rule does not follow.
  // Per storage root, link -> the raw path where its way stops (the first
  // name on it that does not resolve, or that leads out of the storage; the
  // link itself when nothing inside the storage is on its way): a change at,
  // above or below that path applies the link again. An account with any of
  // them may have changes no notifier reports.
  std::map<std::string, std::map<std::string, std::string>> unseen_links_by_root;
  // The roots whose links were looked for in their whole tree in the
  // current arming (the changes and walks since keep them exact).
  std::set<std::string> links_found;
  // And the changed paths (absolute) that could not be read, per storage
  // root: applied again when their folder's mark is taken.
  std::map<std::string, std::set<std::string>> changes_by_root;
};

enum class RepairOutcome {
  Done,
  Unreadable,  // the path cannot be read now: nothing changed
  NotWritten,  // the index could not be used or written
};

// Repairs the index of the owner's account at `raw_path` (raw, below its
// storage root; "" for the whole storage) with the refresh's own walk and
// writes, on the kept connection: every difference is written and recorded
// for the hub (entries read back after the commit, removed paths as deletes).
// Folders of the walk that could not be listed go into `unread` (the root's
// unread marks); the links at and below the path, as the walk followed them,
// into `links` (the root's link map), when given, and those that lead to no
// entry into `unseen_links` (the root's unseen links), when given.
RepairOutcome repair_walk(const Config& config, const WatchRoot& owner, std::string_view raw_path,
                          PendingMap& pending, KeptConnections& connections, std::set<std::string>& unread,
                          std::map<std::string, std::string>* links = nullptr,
                          std::map<std::string, std::string>* unseen_links = nullptr);

// Fills the root's link map and unseen links with the links its tree holds
// now (those made before anyone watched): every folder is listed once, by
// type alone, without following links, leaving out what the walk never
// indexes. Each link is filed at its own place; the paths other links give
// it follow from those links' changes. A folder that cannot be listed is
// marked in `unread`. The root is in `unread.links_found` afterwards only
// when its tree could be looked at.
void find_links(const Config& config, const WatchRoot& root, UnreadFolders& unread);

// Applies changed paths (absolute) in their order: each account's changes on
// its kept connection, in transactions of a chunk each (see the limits
// above), recorded for the hub after each commit with the entries as read
// back. Per path, the result is what applying the paths one by one gives:
// only the path's state on disk now counts, never the kind of change
// reported, so applying a change again later is always right. Writes go to
// the index of the owning root's own account directory; a root that is gone
// is left alone, and only a present path creates a missing index. An index
// that cannot be used safely is reported (ERROR) per path and the change
// published without its entry. A transaction that cannot be written (locked
// past the busy timeout, a failed statement) is taken back whole: each of its
// paths is reported (WARN), marked for repair, not recorded for the hub, and
// returned, in order, for a later attempt.
//
// Beyond the paths themselves, as a walk would store them: the folder holding
// each changed path gets its entry rewritten when its times changed (and is
// then published like any change); a folder or file that replaced or left a
// folder takes every entry below that folder with it (each published as
// deleted); a folder new to the index is walked whole; a path that cannot be
// read now marks its folder in `unread` (when given) for a walk once it can.
std::vector<std::string> apply_changes(const Config& config, const std::vector<std::string>& changed_paths,
                                       const RootLookup& lookup, PendingMap& pending, KeptConnections& connections,
                                       UnreadFolders* unread = nullptr);

// One changed path, as `apply_changes`, on a connection closed afterwards.
ApplyOutcome apply_one(const Config& config, const std::string& changed_path, const RootLookup& lookup,
                       PendingMap& pending);

}  // namespace norrith
