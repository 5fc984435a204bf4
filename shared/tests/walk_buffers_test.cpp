// The buffers a tree walk reuses from folder to folder: packed directory
// listings and mailbox names decoded onto the end of a shared text.
#include "file_meta.h"
#include "support_temp.h"
#include "utf7.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

namespace norrith {
namespace {

using testing_support::TempDir;

TEST(ListDirectory, GivesEveryNameOnceEachFollowedByANul) {
  TempDir dir;
  std::set<std::string> expected;
  // Long names, so that the listing takes several reads of the kernel buffer.
  for (int i = 0; i < 1500; ++i) {
    std::string name = std::string(60, 'n') + std::to_string(i) + (i % 3 == 0 ? ".meta" : "");
    dir.write(name, "");
    expected.insert(name);
  }
  dir.make_dir("sub");
  expected.insert("sub");

  DirectoryHandle handle = open_directory(dir.path());
  ASSERT_TRUE(handle.is_open());
  NameList names;
  names.add("left over from an earlier folder");
  ASSERT_TRUE(list_directory(handle.fd(), names));
  std::set<std::string> listed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i].data()[names[i].size()], '\0');
    EXPECT_EQ(std::string(names[i].data()), names[i]);  // usable as a C string
    listed.insert(std::string(names[i]));
  }
  EXPECT_EQ(names.size(), expected.size());
  EXPECT_EQ(listed, expected);

  // The same descriptor lists the same names again, in either form.
  std::vector<std::string> again;
  ASSERT_TRUE(list_directory(handle.fd(), again));
  EXPECT_EQ(std::set<std::string>(again.begin(), again.end()), expected);
}

TEST(ListDirectory, FailsOnADescriptorThatIsNoDirectory) {
  TempDir dir;
  int fd = ::open(dir.write("file", "x").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  NameList names;
  EXPECT_FALSE(list_directory(fd, names));
  std::vector<std::string> vector_names;
  EXPECT_FALSE(list_directory(fd, vector_names));
  ::close(fd);
}

TEST(AppendDecodedMailboxName, AppendsAfterWhatIsThereAndMatchesTheWholeDecoding) {
  std::string shared = "before|";
  for (std::string stored : {"Entw&APw-rfe", "plain", "R&-D", "bad &run- end", "&ZeVnLIqe-&AOQ-", "cut &AOQ"}) {
    const std::size_t start = shared.size();
    append_decoded_mailbox_name(stored, shared);
    EXPECT_EQ(shared.substr(start), decode_mailbox_name(stored)) << stored;
    shared += '|';
  }
  EXPECT_EQ(shared, "before|Entwürfe|plain|R&D|bad &run- end|日本語ä|cut &AOQ|");
}

}  // namespace
}  // namespace norrith
