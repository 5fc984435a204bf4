// Component splitting: what empty components, "." and ".." become.
#include "path_parts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace norrith {
namespace {

// Joins the parts with "|" so that a whole list compares as one string: "a" and "b" give "a|b",
// and an empty list gives "".
std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view part : parts) out.append(out.empty() ? "" : "|").append(part);
  return out;
}

// Only a component that is exactly "." is dropped; "..." and ".hidden" are ordinary names.
TEST(PathParts, ComponentsDropEmptyAndDotButKeepDotDot) {
  struct Case {
    const char* path;
    const char* components;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"a", "a"},
      {"/a//b/", "a|b"},
      {"./a/./b/.", "a|b"},
      {"a/../b", "a|..|b"},
      {"..", ".."},
      {"...", "..."},
      {".hidden/x", ".hidden|x"},
  };
  for (const Case& c : cases) EXPECT_EQ(joined(path_components(c.path)), c.components) << c.path;
}

// An empty list and nullopt differ: "a/.." ends at the start and gives no components, while
// "a/../.." goes one step higher and is refused. In "a/b/c/../../d" the two steps up remove c and
// b, which leaves a and d.
TEST(PathParts, CollapsedComponentsNeverClimbAboveTheStart) {
  struct Case {
    const char* path;
    std::optional<std::string> components;
  } cases[] = {
      {"a/b/../c", "a|c"},
      {"a/..", ""},
      {"a/../..", std::nullopt},
      {"../a", std::nullopt},
      {"./a/./../b", "b"},
      {"a/b/c/../../d", "a|d"},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<std::string_view>> parts = collapsed_components(c.path);
    // Stops at a mismatch, so the dereference of the expected value below is reached only when
    // both sides hold one.
    ASSERT_EQ(parts.has_value(), c.components.has_value()) << c.path;
    if (parts) {
      EXPECT_EQ(joined(*parts), *c.components) << c.path;
    }
  }
}

TEST(PathParts, PathOrBelowComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool below;
  } cases[] = {
      {"a/b", "a/b", true},   {"a/b/c", "a/b", true}, {"a/bc", "a/b", false},
      {"a", "a/b", false},    {"a/b.meta", "a/b", false}, {"b/a", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_path_or_below(c.path, c.folder), c.below) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace norrith
