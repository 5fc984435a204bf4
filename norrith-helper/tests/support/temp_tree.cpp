// Temporary directory trees for tests.
#include "support/temp_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <utime.h>

namespace fs = std::filesystem;

namespace norrith::testing {

// Makes a uniquely named directory for a test, fills it, and clears it away when the object goes.
// mkdtemp() replaces the X's in the pattern itself, so the same string then holds the real path.
// Relative names are joined to that root, while write_absolute() and read_file() take a path as
// given and serve the other test helpers too.
TempTree::TempTree() {
  std::string pattern = (fs::temp_directory_path() / "norrith-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ignored;
  // Unreadable folders made by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The mode is repaired before the iterator moves on and opens the folder. Links are passed
    // over because chmod() would follow them and alter a folder outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(root_.c_str(), 0755);
  // Removes links themselves, not what they lead to.
  fs::remove_all(root_, ignored);
}

void TempTree::make_dir(const std::string& relative) const { fs::create_directories(path(relative)); }

void TempTree::write(const std::string& relative, const std::string& content) const {
  write_absolute(path(relative), content);
}

void TempTree::write_absolute(const std::string& path, const std::string& content) {
  fs::path target(path);
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << content;
}

void TempTree::set_mtime(const std::string& relative, long seconds) const {
  // Sets the access time to the same value, as utime() takes both.
  struct utimbuf times{seconds, seconds};
  ::utime(path(relative).c_str(), &times);
}

void TempTree::remove(const std::string& relative) const {
  std::error_code ignored;
  fs::remove_all(path(relative), ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace norrith::testing
