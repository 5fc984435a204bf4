// What the shipped executable may and may not contain.
#include "support/helper_process.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

namespace norrith::testing {
namespace {

TEST(Executable, HoldsNoPlainStatementNamingTheIndexTables) {
  std::string image = read_file(helper_binary());
  // An image that could not be read would contain none of the statements and pass the loop below.
  ASSERT_GT(image.size(), 100000u);
  for (const char* statement : {"INSERT INTO files", "FROM files", "CREATE VIRTUAL TABLE", "file_stamps",
                                "DELETE FROM", "MATCH ?"}) {
    EXPECT_EQ(image.find(statement), std::string::npos) << statement;
  }
  // These name no index table and are expected in plain text, which also shows that searching the
  // image finds statements.
  EXPECT_NE(image.find("PRAGMA journal_mode=WAL;"), std::string::npos);
  EXPECT_NE(image.find("COMMIT;"), std::string::npos);
}

}  // namespace
}  // namespace norrith::testing
