// The index store's state that outlives a request: the paths its watcher
// side could not write are written again by its own refreshes.
#include "index/store.h"

#include "support/account_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace norrith::testing {
namespace {

class IndexStoreTest : public AccountFixture {
 protected:
  IndexStoreTest() { config.set("indexdir", "idx"); }

  std::string keywords_of(const std::string& path) const {
    for (const StoredRow& row : rows())
      if (row.path == path) return row.content_keywords;
    return "<none>";
  }
};

// A row changed behind the stamps' back stays as it is until a mark says
// the path must be written again; a mark made through another store's
// watcher side is not this store's.
TEST_F(IndexStoreTest, ARefreshWritesAgainWhatItsWatchConnectionsMarked) {
  write("a.txt", "harbour lantern");
  refresh();
  const std::string written = keywords_of("a.txt");
  ASSERT_NE(written, "<none>");
  run_on_index("UPDATE files SET content_keywords = 'stale' WHERE path = 'a.txt';");

  IndexStore other;
  other.watch_connections()->repair_marks().mark(account, "a.txt");
  refresh();
  EXPECT_EQ(keywords_of("a.txt"), "stale");

  store.watch_connections()->repair_marks().mark(account, "a.txt");
  refresh();
  EXPECT_EQ(keywords_of("a.txt"), written);
  EXPECT_TRUE(store.repair_marks().take(account).empty());  // the refresh took it
}

}  // namespace
}  // namespace norrith::testing
