#ifndef TARNWICK_RECEIVER_BACKGROUND_FLUSHER_H_
#define TARNWICK_RECEIVER_BACKGROUND_FLUSHER_H_

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/mutex.h"

namespace tarnwick {

// Flushes a file to the disk while it is being written, on a thread of its
// own, so that the flush before the file takes its name finds little left.
// Starting write-back alone is not enough: the disk holds what it was sent
// in a cache of its own until it is told to flush, and a flush of the whole
// file at the end waits for all of it. The writer never waits here.
class BackgroundFlusher {
 public:
  static constexpr int64_t kStep = int64_t{8} << 20;

  // Flushes `fd` each time `step` more bytes were written. When no thread
  // can be had it does nothing, and the final flush does it all.
  explicit BackgroundFlusher(int fd, int64_t step = kStep) noexcept;
  ~BackgroundFlusher() { Stop(); }
  BackgroundFlusher(const BackgroundFlusher&) = delete;
  BackgroundFlusher& operator=(const BackgroundFlusher&) = delete;

  // The file holds `end` bytes now. Takes a lock only when a step is crossed.
  void Written(int64_t end) noexcept EXCLUDES(mutex_);
  // Joins the thread once the flush under way, if any, is over. The
  // descriptor must stay open until then.
  void Stop() noexcept EXCLUDES(mutex_);
  // A flush failed. The system reports a write-back error once per
  // descriptor, so the final flush may no longer see it.
  bool Failed() const noexcept { return failed_.load(std::memory_order_acquire); }

 private:
  void Run() EXCLUDES(mutex_);

  const int fd_;
  const int64_t step_;
  Mutex mutex_;
  CondVar changed_;
  int64_t written_ GUARDED_BY(mutex_) = 0;
  bool stop_ GUARDED_BY(mutex_) = false;
  int64_t announced_ = 0;  // the writer's: where it last woke the thread
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_BACKGROUND_FLUSHER_H_
