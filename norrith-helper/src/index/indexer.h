// The account indexer: brings one account's index up to date with its file
// storage by a full walk, writing new and changed entries and removing the
// entries of paths that are gone.
#pragma once

#include "index/skip_rules.h"
#include "index/watch_sync.h"

#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace norrith {

struct Config;
class RepairMarks;
class StampKeeper;

// What a walk of part of a storage wrote and removed: relative paths, as stored.
struct WalkChanges {
  std::vector<std::string> written;
  std::vector<std::string> removed;
  // Folders of the walk that could not be listed, raw (as on disk, below the
  // storage root): what is stored below them stays as it was, so whoever
  // walked must look again once they can be.
  std::vector<std::string> unlisted;
  // The links the walk followed, raw: whoever follows changes behind links
  // learns of the links that arrived with a folder.
  std::vector<std::string> links;
  // And the links it met that lead to no entry now (nowhere, into a folder
  // it cannot read, or where the link rule does not follow), raw.
  std::vector<std::string> unseen_links;
};

enum class PathWalk {
  kDone,
  kUnreadable,  // the path, or a folder on its way, cannot be read now: nothing changed
  kFailed,      // the index could not be written; what was committed is in the changes
};

// Brings the entries of one path of the storage at `storage_root` (raw,
// relative, "" for the whole storage) in line with the disk, with the
// refresh's own walk and writes, on the open index `db` (no transaction
// open): the path's entry and every entry below it that a refresh would
// write are written, and the stored entries at and below it that a refresh
// would remove are removed (a path that is gone, or no entry, loses its
// entry and everything below it). `error` receives why it failed.
PathWalk refresh_path(const Config& config, sqlite3* db, const std::string& storage_root, std::string_view raw_path,
                      WalkChanges& changes, std::string& error);

// Every failure ends in a smaller or older index, never in a wrong one. False
// (with one ERROR line naming the account and the reason) when the index
// could not be opened safely or written; then nothing reports it complete.
//
// An index of the previous version (without the whole-document words) goes
// on answering, refreshed as it is, while its successor is built beside it
// on a thread of its own, with the usual progress lines; the refresh after
// the successor is complete puts it in the old one's place.
//
// `kept` holds the stamps one refresh leaves for the next, and `marks` the
// paths the live watcher could not write, which the refresh writes again
// (both the index store's). `report`, when given, is told whether the walk
// completed, met links, and found the index of the previous version.
bool refresh_account(const Config& config, std::string_view account, StampKeeper& kept, RepairMarks& marks,
                     WalkReport* report = nullptr);

// Waits until no successor is being built (tests and measurements).
void wait_for_index_successors();

// Stops the building of successors (their half-built files are removed) and
// waits for it; none is started afterwards. Called when the helper ends.
void stop_index_successors();

}  // namespace norrith
