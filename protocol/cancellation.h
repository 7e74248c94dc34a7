#ifndef TARNWICK_PROTOCOL_CANCELLATION_H_
#define TARNWICK_PROTOCOL_CANCELLATION_H_

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>

#include "protocol/mutex.h"
#include "protocol/ref_counted.h"

namespace tarnwick {

// Ends blocking waits early. A wait is given the object and wakes when it is
// cancelled; from then on every wait given it raises the reason at once.
// Waits in poll() watch Fd(); waits on a condition variable hold a Wake for
// their length. Any thread may cancel (not a signal handler).
class Cancellation : public RefCounted {
 public:
  // Raises std::system_error when no descriptor can be had. With a
  // `parent`, it is cancelled (with the same reason) when the parent is.
  explicit Cancellation(RefPtr<Cancellation> parent = nullptr);
  ~Cancellation() override;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // The first reason stays.
  void Cancel(std::exception_ptr reason) noexcept EXCLUDES(mutex_);
  bool Cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Raises the reason once cancelled.
  void ThrowIfCancelled() const EXCLUDES(mutex_);
  // Polls readable once cancelled.
  int Fd() const noexcept { return fd_; }

  // While it lives, a Cancel calls `wake` with the reason, on the
  // cancelling thread. A wait makes it first and then tests Cancelled() with
  // its own condition, so no cancel slips between the two. `wake` must not
  // take a lock that is held while a Wake is made or destroyed.
  class Wake {
   public:
    using Call = std::function<void(const std::exception_ptr& reason)>;
    Wake(const RefPtr<Cancellation>& cancellation, Call wake);
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

   private:
    Cancellation* cancellation_;
    std::list<Call>::iterator entry_;
  };

 private:
  mutable Mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::exception_ptr reason_ GUARDED_BY(mutex_);
  std::list<Wake::Call> wakes_ GUARDED_BY(mutex_);
  int fd_ = -1;
  const RefPtr<Cancellation> parent_;
  std::unique_ptr<Wake> parent_wake_;
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_CANCELLATION_H_
