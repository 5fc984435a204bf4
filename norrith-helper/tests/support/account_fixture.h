// A server tree with one account, "alice", for index and command tests, and
// a way to read the account's index back.
#pragma once

#include "config.h"
#include "index/store.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norrith::testing {

struct StoredRow {
  std::string path, name, extension;
  int64_t is_directory = 0, size = 0;
  std::string date_modified, content_keywords, acl, access_key, locks, parent_path;
};

class AccountFixture : public ::testing::Test {
 public:
  // Runs SQL on the index from outside, as another program would.
  void run_on_index(const std::string& sql) const;

 protected:
  AccountFixture();
  ~AccountFixture() override;  // lets go of the stamps a refresh kept, with their connection

  // Paths inside the account's storage root (account.web).
  std::string storage(const std::string& relative = "") const;
  void write(const std::string& relative, const std::string& content = "x") const;
  void make_dir(const std::string& relative) const;
  void set_mtime(const std::string& relative, long seconds) const;
  void remove(const std::string& relative) const;

  void refresh();
  std::string database_path() const;
  // Every row of `files` in storage order.
  std::vector<StoredRow> rows() const;
  std::vector<std::string> paths() const;

  TempTree tree;
  Config config;
  std::string account = "alice";
  std::string account_directory;
  IndexStore store;  // what the program's requests would refresh through
};

}  // namespace norrith::testing
