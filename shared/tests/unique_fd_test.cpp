/*
 * Follows real descriptors through moves, reset and release of UniqueFd, asking the kernel after
 * each stage whether they are still open.
 */
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace norrith {
namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing and fails once the
// number is closed.
bool is_open_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Whatever way a descriptor travels, exactly one owner closes it, once.
TEST(UniqueFd, ClosesOnceWhereverTheDescriptorWent) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    UniqueFd first(fd);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.is_open());
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.fd(), fd);
    EXPECT_TRUE(is_open_descriptor(fd));
  }
  EXPECT_FALSE(is_open_descriptor(fd));

  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int replaced = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_GE(replaced, 0);
  UniqueFd owner(replaced);
  // reset closes the descriptor held before and takes over the new one.
  owner.reset(kept);
  EXPECT_FALSE(is_open_descriptor(replaced));
  EXPECT_EQ(owner.release(), kept);
  // After release the owner is empty, so this reset must leave kept open.
  owner.reset();
  EXPECT_TRUE(is_open_descriptor(kept));
  ::close(kept);
}

}  // namespace
}  // namespace norrith
