// The entry pipeline writes every entry in submission order, with the same
// fields as building it in place, whichever entries went to its threads.
#include "file_meta.h"
#include "index/entry_pipeline.h"
#include "support/account_fixture.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace norrith::testing {
namespace {

struct Written {
  FileEntry entry;
  std::string meta_modified;
};

class EntryPipelineTest : public ::testing::Test {
 protected:
  // Plain files and text files in turn, so that slow and quick entries mix.
  std::vector<EntrySource> make_sources(int count) {
    std::vector<EntrySource> sources;
    for (int i = 0; i < count; ++i) {
      const bool text = i % 3 == 0;
      std::string name = "f" + std::to_string(i) + (text ? ".txt" : ".bin");
      tree.write(name, text ? "word" + std::to_string(i) + " shared text" : "bytes");
      if (i % 5 == 0) tree.write(name + ".meta", "<meta/>");
      EntrySource source;
      source.relative_path = name;
      source.decoded_name = name;
      source.disk_path = tree.path(name);
      source.place = {&storage, -1, "", name, {}};
      source.meta = read_file_meta(source.disk_path);
      source.sidecar_meta = read_file_meta(source.disk_path + ".meta");
      source.extract_keywords = true;
      sources.push_back(source);
    }
    return sources;
  }

  TempTree tree;
  StorageRoot storage{tree.root(), LinkRule::kStorage};
};

TEST_F(EntryPipelineTest, WritesInSubmissionOrderWhatBuildingInPlaceGives) {
  std::vector<EntrySource> sources = make_sources(300);
  std::vector<Written> written;
  {
    EntryPipeline pipeline([&](const FileEntry& entry, const std::string& meta_modified) {
      written.push_back({entry, meta_modified});
    });
    for (const EntrySource& source : sources) pipeline.submit(source);
    pipeline.finish();
    ASSERT_EQ(written.size(), sources.size());
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::string meta_modified;
    FileEntry expected = build_entry(sources[i], meta_modified);
    const FileEntry& got = written[i].entry;
    EXPECT_EQ(got.path, expected.path);
    EXPECT_EQ(got.content_keywords, expected.content_keywords) << got.path;
    EXPECT_EQ(got.date_modified, expected.date_modified);
    EXPECT_EQ(got.acl, expected.acl);
    EXPECT_EQ(got.locks, expected.locks);
    EXPECT_EQ(written[i].meta_modified, meta_modified) << got.path;
  }
  EXPECT_NE(written[0].entry.content_keywords.find("word0"), std::string::npos);
}

// Ending without `finish` (a refresh cut short) drops the rest and stops the
// threads, without waiting for entries that will never be written.
TEST_F(EntryPipelineTest, StopsCleanlyWhenNotFinished) {
  std::vector<EntrySource> sources = make_sources(30);
  std::size_t writes = 0;
  {
    EntryPipeline pipeline([&](const FileEntry&, const std::string&) { ++writes; });
    for (const EntrySource& source : sources) pipeline.submit(source);
  }
  EXPECT_LE(writes, sources.size());
}

// The writer is told before the pipeline waits for an entry still being
// built, so that it never waits holding its write lock: every wait comes
// after the hook, with no write in between.
TEST_F(EntryPipelineTest, CallsTheHookBeforeWaitingForAnEntryStillBeingBuilt) {
  std::string text;
  for (int i = 0; text.size() < (6u << 20); ++i) text += "word" + std::to_string(i) + " ";
  tree.write("slow.txt", text);
  EntrySource slow;
  slow.relative_path = slow.decoded_name = "slow.txt";
  slow.disk_path = tree.path("slow.txt");
  slow.place = {&storage, -1, "", "slow.txt", {}};
  slow.meta = read_file_meta(slow.disk_path);
  slow.extract_keywords = true;
  std::vector<EntrySource> quick = make_sources(20);
  for (EntrySource& source : quick) source.extract_keywords = false;

  std::string events;  // 'w' per write, 'h' per hook call
  {
    EntryPipeline pipeline([&](const FileEntry&, const std::string&) { events += 'w'; }, [&] { events += 'h'; });
    pipeline.submit(slow);
    for (const EntrySource& source : quick) pipeline.submit(source);
    pipeline.finish();
  }
  // Nothing could be written before the slow entry; finish waited for it.
  std::size_t first_write = events.find('w');
  EXPECT_GT(first_write, 0u) << events;
  EXPECT_EQ(events.substr(std::min(first_write, events.size())), std::string(quick.size() + 1, 'w'));
}

// Through a whole refresh: documents among plain files keep the walk's order.
TEST_F(AccountFixture, WritesDocumentsAndPlainFilesInWalkOrder) {
  config.set("indexdir", "idx");
  for (int i = 0; i < 40; ++i) {
    write("Docs/" + std::to_string(i) + (i % 4 == 0 ? ".txt" : ".dat"), "term" + std::to_string(i));
  }
  config.set("keywords", "off");
  refresh();
  std::vector<std::string> without_text = paths();
  std::filesystem::remove_all(account_directory + "/idx");
  config.set("keywords", "on");
  refresh();
  EXPECT_EQ(paths(), without_text);
  for (const StoredRow& row : rows()) {
    if (row.extension == "txt") {
      EXPECT_FALSE(row.content_keywords.empty()) << row.path;
    }
  }
}

}  // namespace
}  // namespace norrith::testing
