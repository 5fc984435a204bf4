// Paths whose change could not be written to an account's index (the live
// watcher gave up on them): the account's next refresh writes them again
// whatever their stamps say. The index store holds one set for the process:
// the watch thread marks, a request's refresh takes.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace norrith {

class RepairMarks {
 public:
  // Marks a relative path (decoded, as stored) of an account.
  void mark(std::string_view account, std::string relative_path);

  // The account's marked paths, taken away.
  std::vector<std::string> take(std::string_view account);

 private:
  std::mutex mutex_;  // marks are rare: one lock for all accounts
  std::map<std::string, std::set<std::string>, std::less<>> marks_;  // guarded by mutex_
};

}  // namespace norrith
