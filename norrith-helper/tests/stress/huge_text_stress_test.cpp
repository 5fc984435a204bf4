// Texts past 2 GiB (beyond any 32-bit index) through the UTF-8 check and the
// trimming that every request line passes. The text is one 16 MiB block
// mapped again and again, so it costs 16 MiB of memory; a two-byte
// character straddles every seam, the 2 GiB mark among them. Reading it
// first takes seconds of page faults, hence a stress test.
#include "text.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace norrith {
namespace {

class RepeatedBlock {
 public:
  static constexpr std::size_t kBlock = std::size_t{16} << 20;
  static constexpr std::size_t kCopies = 129;  // past 2 GiB by one block

  RepeatedBlock() {
    fd_ = ::memfd_create("huge-text", MFD_CLOEXEC);
    if (fd_ < 0 || ::ftruncate(fd_, kBlock) != 0) return;
    void* area = ::mmap(nullptr, kBlock * kCopies, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return;
    base_ = static_cast<char*>(area);
    for (std::size_t k = 0; k < kCopies; ++k) {
      if (::mmap(base_ + k * kBlock, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, 0) == MAP_FAILED) {
        base_ = nullptr;
        return;
      }
    }
  }
  ~RepeatedBlock() {
    if (base_ != nullptr) ::munmap(base_, kBlock * kCopies);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return base_ != nullptr; }
  // Writes into the block, hence into every copy.
  void set(std::size_t offset, char byte) { base_[offset] = byte; }
  // All copies but the first byte and the last: each seam holds the block's
  // last byte and then its first.
  std::string_view text() const { return {base_ + 1, kBlock * kCopies - 2}; }

 private:
  int fd_ = -1;
  char* base_ = nullptr;
};

TEST(HugeText, ValidatesAndTrimsTextsPastTwoGibibytes) {
  RepeatedBlock block;
  ASSERT_TRUE(block.ok());
  ASSERT_GT(block.text().size(), std::size_t{1} << 31);
  block.set(RepeatedBlock::kBlock - 1, '\xC3');  // U+00E9 across every seam
  block.set(0, '\xA9');
  block.set(1, ' ');
  block.set(RepeatedBlock::kBlock - 2, ' ');
  std::string_view text = block.text();
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_EQ(trim_white_space(text).size(), text.size() - 2);
  block.set(0, 'x');  // now a cut character at every seam
  EXPECT_FALSE(is_valid_utf8(text));
}

}  // namespace
}  // namespace norrith
