// Splitting "/"-joined paths into their components, the one place that
// decides what an empty component, "." and ".." mean.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace norrith {

// The components of `path` in order, without empty ones (doubled, leading or
// trailing slashes) and without "."; ".." is kept as a component, for callers
// that must resolve it against what is on disk. The views point into `path`.
std::vector<std::string_view> path_components(std::string_view path);

// The components of the relative `path` with every ".." taking away the
// component before it; nothing when a ".." would climb above the start.
// The views point into `path`.
std::optional<std::vector<std::string_view>> collapsed_components(std::string_view path);

// True when `path` is `folder` or lies below it, component-wise ("a/bc" is
// not below "a/b").
bool is_path_or_below(std::string_view path, std::string_view folder);

}  // namespace norrith
