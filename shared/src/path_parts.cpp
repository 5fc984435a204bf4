// Path component splitting.
#include "path_parts.h"

namespace norrith {

// Splits paths purely as text, without touching the disk; `collapsed_components` builds on
// `path_components` and uses its result as a stack.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

std::optional<std::vector<std::string_view>> collapsed_components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view part : path_components(path)) {
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.empty()) {
      // "a/../../b" ends here: the first ".." removes "a", the second finds nothing left.
      return std::nullopt;
    } else {
      parts.pop_back();
    }
  }
  return parts;
}

bool is_path_or_below(std::string_view path, std::string_view folder) {
  // The prefix test comes first and keeps the index in range. `folder` must not end in "/", or
  // "a/b" would not count as below "a/".
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace norrith
