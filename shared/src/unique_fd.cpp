// Descriptor owner.
#include "unique_fd.h"

#include <unistd.h>

namespace norrith {

void UniqueFd::reset(int fd) {
  // close() releases the descriptor even when it reports an error (EINTR
  // included, on Linux): it is never closed twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace norrith
