#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarnwick {

void UniqueFd::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool UniqueFd::Close() noexcept {
  // Linux closes the descriptor even when close reports EINTR.
  return ::close(std::exchange(fd_, -1)) == 0 || errno == EINTR;
}

}  // namespace tarnwick
