// Temporary directory trees for tests: created under the system's temporary
// directory and removed with everything below them.
#pragma once

#include <string>

namespace norrith::testing {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // Creates the folder and its parents.
  void make_dir(const std::string& relative) const;
  // Writes the file, creating its folder.
  void write(const std::string& relative, const std::string& content) const;
  // Sets the modification time of a file or folder (seconds since 1970).
  void set_mtime(const std::string& relative, long seconds) const;
  void remove(const std::string& relative) const;

  // Writes a file at an absolute path, creating its folder.
  static void write_absolute(const std::string& path, const std::string& content);

 private:
  std::string root_;
};

// Reads a whole file ("" when missing).
std::string read_file(const std::string& path);

}  // namespace norrith::testing
