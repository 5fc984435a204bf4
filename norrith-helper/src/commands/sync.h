// The fetchFilesIndex command: tells a client which paths it holds are gone
// and writes the entries it lacks, or whose time changed, to
// `sync_files_added.json` beside the account's index.
#pragma once

#include "config.h"
#include "protocol.h"

#include <string>
#include <string_view>

namespace norrith {

class IndexStore;

// Runs the sync for the request's `knownPaths` and `knownMtimes` values and
// writes its answer, compact JSON, to `out` in pieces:
// {"addedCount":n,"addedFile":"index/sync_files_added.json","deleted":[...]},
// or {"added":[],"deleted":[]} when the account has no usable index. The
// deleted paths are views into `known_paths`, written as they are listed,
// so the answer is never held whole.
void fetch_files_index(IndexStore& store, const Config& config, const std::string& account,
                       std::string_view known_paths, std::string_view known_times, const TextOutput& out);
// The same through a store of its own.
void fetch_files_index(const Config& config, const std::string& account, std::string_view known_paths,
                       std::string_view known_times, const TextOutput& out);

}  // namespace norrith
