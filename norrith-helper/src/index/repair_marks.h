// Paths whose change could not be written to an account's index (the live
// watcher gave up on them): the account's next refresh writes them again
// whatever their stamps say. Shared by the threads of one process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norrith {

// Marks a relative path (decoded, as stored) of an account.
void mark_for_repair(std::string_view account, std::string relative_path);

// The account's marked paths, taken away.
std::vector<std::string> take_repair_marks(std::string_view account);

}  // namespace norrith
