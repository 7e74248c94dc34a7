#include "receiver/background_flusher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace tarnwick {
namespace {

// A flush that fails must be remembered: the system reports a write-back
// error once per descriptor, so the final flush may succeed after it.
TEST(BackgroundFlusherTest, AFailedFlushIsRememberedForTheFinalCheck) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);  // a pipe cannot be flushed: the flush fails
  {
    BackgroundFlusher flusher(ends[1], 1);
    flusher.Written(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flusher.Failed() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(flusher.Failed());
    flusher.Written(2);  // the thread has ended; the writer must not wait
  }
  close(ends[0]);
  close(ends[1]);
}

TEST(BackgroundFlusherTest, AFileFlushedAsItGrowsReportsNoFailureAndStopsAtOnce) {
  const int fd = open(::testing::TempDir().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  BackgroundFlusher flusher(fd, 4096);
  char block[4096] = {};
  for (int64_t written = 0; written < int64_t{16} * 4096;) {
    ASSERT_EQ(write(fd, block, sizeof block), static_cast<ssize_t>(sizeof block));
    written += sizeof block;
    flusher.Written(written);
  }
  flusher.Stop();
  EXPECT_FALSE(flusher.Failed());
  flusher.Stop();  // twice is harmless, as the destructor stops again
  close(fd);
}

}  // namespace
}  // namespace tarnwick
