// Watch scope rules on relative path texts.
#include "watcher/watch_scope.h"

#include "index/db.h"
#include "index/skip_rules.h"
#include "path_parts.h"

#include <algorithm>

namespace norrith {

// The index directory joins the list only when no server folder already covers it:
// private/index/v2 adds nothing, while data/idx becomes one more entry.
std::vector<std::string> unwatched_folders(const Config& config) {
  std::vector<std::string> folders(kServerFolders.begin(), kServerFolders.end());
  std::optional<std::string> index_dir = index_dir_inside_storage(config);
  if (index_dir && std::ranges::none_of(folders, [&](const std::string& folder) {
        return is_path_or_below(*index_dir, folder);
      })) {
    folders.push_back(std::move(*index_dir));
  }
  return folders;
}

bool is_watched_flat(std::string_view raw_folder, const std::vector<std::string>& unwatched) {
  // The root is flat even when the list is empty.
  if (raw_folder.empty()) return true;
  return std::ranges::any_of(unwatched, [&](const std::string& folder) {
    // The size test makes "below" strict: with private/index unwatched, private is flat, but
    // private/index itself is not.
    return folder.size() > raw_folder.size() && is_path_or_below(folder, raw_folder);
  });
}

std::vector<std::string> unwatched_below(std::string_view raw_folder, const std::vector<std::string>& unwatched) {
  std::vector<std::string> below;
  for (const std::string& folder : unwatched) {
    if (raw_folder.empty()) {
      below.push_back(folder);
    } else if (folder.size() > raw_folder.size() && is_path_or_below(folder, raw_folder)) {
      // The extra 1 drops the slash: private/index below private is cut at 8 and gives index.
      below.push_back(folder.substr(raw_folder.size() + 1));
    }
  }
  return below;
}

bool is_excluded_change(std::string_view relative_path, std::string_view raw_relative_path,
                        const std::vector<std::string>& unwatched) {
  if (is_in_server_folder(relative_path, ServerFolderMatch::IndexAsTextPrefix)) return true;
  // The listed folders are spelled as stored on disk, so they are compared with the raw path, not
  // the decoded one.
  return std::ranges::any_of(unwatched,
                             [&](const std::string& folder) { return is_path_or_below(raw_relative_path, folder); });
}

}  // namespace norrith
