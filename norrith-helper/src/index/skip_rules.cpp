// Skip rules on names and relative path texts.
#include "index/skip_rules.h"

#include "path_parts.h"

#include <algorithm>

namespace norrith {

namespace {

constexpr std::string_view kSidecarSuffix = ".meta";

}  // namespace

// The comparison is exact in case, and the empty test must come before name[0] is read. "a.meta"
// is skipped by its ending, "pubcal2" is not.
bool is_skipped_name(std::string_view name) {
  return (!name.empty() && name[0] == '$') || name == "pubcal" || name == "profile.vcf" ||
         name.ends_with(kSidecarSuffix);
}

bool is_in_server_folder(std::string_view relative_path, ServerFolderMatch match) {
  if (match == ServerFolderMatch::IndexAsTextPrefix && relative_path.starts_with("private/index")) return true;
  return std::ranges::any_of(kServerFolders,
                             [&](std::string_view folder) { return is_path_or_below(relative_path, folder); });
}

bool is_skipped(std::string_view relative_path, std::string_view name) {
  // Only the last name of the path meets the name rules here; a parent folder counts only through
  // the server folders.
  return is_skipped_name(name) || is_in_server_folder(relative_path, ServerFolderMatch::Components);
}

}  // namespace norrith
