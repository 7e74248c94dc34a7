/*
 * Turns one cancel into wake-ups for both kinds of wait: an eventfd turns readable for poll, and
 * the callbacks listed by Wake objects are called. mutex_ guards the reason and the list, and a
 * child follows its parent through a Wake of its own.
 */
#include "protocol/cancellation.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "protocol/exceptions.h"

namespace tarnwick {

Cancellation::Cancellation(RefPtr<Cancellation> parent)
    : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), parent_(std::move(parent)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  if (!parent_) return;
  parent_wake_ = std::make_unique<Wake>(parent_, [this](const std::exception_ptr& reason) { Cancel(reason); });
  // A parent cancelled before the Wake was listed will not call it, so the state is tested
  // afterwards. If both paths cancel, the second changes nothing.
  if (parent_->Cancelled()) {
    try {
      parent_->ThrowIfCancelled();
    } catch (...) {
      Cancel(std::current_exception());
    }
  }
}

Cancellation::~Cancellation() {
  // Must come before the close: ~Wake takes the parent's mutex, so it waits out a running
  // callback, and none can write to fd_ later.
  parent_wake_.reset();
  close(fd_);
}

void Cancellation::Cancel(std::exception_ptr reason) noexcept {
  MutexLock lock(mutex_);
  if (cancelled_.load(std::memory_order_relaxed)) return;
  reason_ = reason ? std::move(reason) : std::make_exception_ptr(Exception("Interrupted"));
  cancelled_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  // Stays readable: the counter is never read back.
  [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof one);
  // Called with mutex_ held, so no Wake can finish its destruction while its callback runs.
  for (Wake::Call& wake : wakes_) wake(reason_);
}

void Cancellation::ThrowIfCancelled() const {
  if (!Cancelled()) return;
  std::exception_ptr reason;
  {
    MutexLock lock(mutex_);
    reason = reason_;
  }
  std::rethrow_exception(reason);
}

Cancellation::Wake::Wake(const RefPtr<Cancellation>& cancellation, Call wake) : cancellation_(cancellation.get()) {
  if (!cancellation_) return;
  MutexLock lock(cancellation_->mutex_);
  entry_ = cancellation_->wakes_.insert(cancellation_->wakes_.end(), std::move(wake));
}

Cancellation::Wake::~Wake() {
  if (!cancellation_) return;
  MutexLock lock(cancellation_->mutex_);
  cancellation_->wakes_.erase(entry_);
}

}  // namespace tarnwick
