/*
 * The writer publishes the file's end under a mutex, and a thread runs fdatasync whenever a step's
 * worth is unflushed, until stopped or failed.
 */
#include "receiver/background_flusher.h"

#include <unistd.h>

#include <system_error>

namespace tarnwick {

BackgroundFlusher::BackgroundFlusher(int fd, int64_t step) noexcept : fd_(fd), step_(step) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread: Written() wakes nobody and the final flush does it all.
  }
}

void BackgroundFlusher::Written(int64_t end) noexcept {
  // With a step of 8, ends 3, 9 and 16 wake the thread only at 9.
  if (end - announced_ < step_) return;
  announced_ = end;
  {
    MutexLock lock(mutex_);
    written_ = end;
  }
  changed_.NotifyAll();
}

void BackgroundFlusher::Stop() noexcept {
  // Also true after an earlier Stop, so the destructor can repeat it.
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  changed_.NotifyAll();
  thread_.join();
}

void BackgroundFlusher::Run() {
  int64_t flushed = 0;
  for (;;) {
    {
      MutexLock lock(mutex_);
      while (!stop_ && written_ - flushed < step_) changed_.Wait(mutex_);
      if (stop_) return;
      // Taken before the flush, so bytes written during it count towards the next.
      flushed = written_;
    }
    if (::fdatasync(fd_) != 0) {
      failed_.store(true, std::memory_order_release);
      return;
    }
  }
}

}  // namespace tarnwick
