#ifndef TARNWICK_BASE_RETRY_H_
#define TARNWICK_BASE_RETRY_H_

#include <cerrno>
#include <utility>

namespace tarnwick {

// Calls `call` again for as long as it fails with EINTR, so that a signal
// caught meanwhile is no failure; returns its last result, errno intact.
template <typename Call>
auto RetryOnInterrupt(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

}  // namespace tarnwick

#endif  // TARNWICK_BASE_RETRY_H_
