#ifndef TARNWICK_TESTS_SUPPORT_WAIT_UNTIL_H_
#define TARNWICK_TESTS_SUPPORT_WAIT_UNTIL_H_

#include <chrono>
#include <functional>
#include <thread>

namespace tarnwick::testing {

// Polls `condition` until it holds (true) or `limit` has passed (false).
// Limits are generous: they only bound how long a broken case takes to
// fail, so a loaded machine never turns a pass into a failure.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_SUPPORT_WAIT_UNTIL_H_
