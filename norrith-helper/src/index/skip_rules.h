// What a storage root holds that is never an entry: names the server keeps
// for itself and its own folders. The refresh and the watcher both ask here.
#pragma once

#include <array>
#include <string_view>

namespace norrith {

// The server's own folders of a storage root, relative to it: never
// entries, never watched.
inline constexpr std::array<std::string_view, 3> kServerFolders = {"private/index", "private/IM", "private/logs"};

// How a path is held against the server's own folders. The refresh
// compares whole path components: private/indexes is an ordinary folder and
// is indexed. The watcher leaves out every change whose path begins with
// "private/index" as text (private/indexes and private/index.txt too), so
// that the hub hears of none there, as with the server's own watcher; such
// changes reach the index with the account's next refresh.
enum class ServerFolderMatch { Components, IndexAsTextPrefix };

// True when `relative_path` (decoded, relative to the storage root) is one
// of the server's own folders or lies below one, compared as `match` says.
bool is_in_server_folder(std::string_view relative_path, ServerFolderMatch match);

// True for names and folders that are never indexed: names beginning with
// "$", "pubcal", "profile.vcf", names ending in ".meta", and everything in
// private/index, private/IM and private/logs.
bool is_skipped(std::string_view relative_path, std::string_view name);

// The name rules of `is_skipped` alone.
bool is_skipped_name(std::string_view name);

}  // namespace norrith
