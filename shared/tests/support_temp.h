// A temporary folder for the support library's tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace norrith::testing_support {

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique ending over the six X characters, so it needs this writable
    // string, which afterwards holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "norrith-shared-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the caller gets the path.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  std::string make_dir(const std::string& name) const {
    std::filesystem::create_directories(path_ + "/" + name);
    return path_ + "/" + name;
  }

 private:
  std::string path_;
};

}  // namespace norrith::testing_support
