// Which parts of an account's storage root the watcher watches and applies.
// The index directory and the server's own busy folders stay out: every
// write of the index would otherwise be reported, applied and written again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norrith {

struct Config;

// Folders (relative to the storage root, as stored on disk) that get no
// watch: private/index, private/IM, private/logs and the configured index
// directory when it lies inside the storage root.
std::vector<std::string> unwatched_folders(const Config& config);

// True when a folder is watched for its own entries only: the storage root
// ("") and every folder with an unwatched folder somewhere below it. Every
// other watched folder is watched with everything beneath it.
bool is_watched_flat(std::string_view raw_folder, const std::vector<std::string>& unwatched);

// The unwatched folders strictly below `raw_folder`, relative to it.
std::vector<std::string> unwatched_below(std::string_view raw_folder, const std::vector<std::string>& unwatched);

// True when a change must not be applied: `relative_path` (decoded) begins
// with "private/index" or lies in private/IM or private/logs, or
// `raw_relative_path` lies in an unwatched folder.
bool is_excluded_change(std::string_view relative_path, std::string_view raw_relative_path,
                        const std::vector<std::string>& unwatched);

}  // namespace norrith
