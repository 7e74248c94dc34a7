#include "base/cancellation.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "base/exception.h"

namespace tarnwick {

void Cancellation::WriteFd::operator()() const noexcept {
  const uint64_t one = 1;
  // Stays readable: the counter is never read back.
  [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}

Cancellation::Cancellation(RefPtr<Cancellation> parent)
    : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), parent_(std::move(parent)) {
  if (!fd_.Valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  fd_wake_.emplace(source_.get_token(), WriteFd{fd_.Get()});
  // Runs at once when the parent is cancelled already.
  if (parent_) parent_wake_.emplace(parent_->source_.get_token(), CancelChild{this, parent_.get()});
}

Cancellation::~Cancellation() {
  parent_wake_.reset();
  fd_wake_.reset();
}

void Cancellation::Cancel(std::exception_ptr reason) noexcept {
  if (claimed_.exchange(true, std::memory_order_acq_rel)) {
    // Another thread is storing its reason: the stop follows at once.
    while (!source_.stop_requested()) std::this_thread::yield();
    return;
  }
  reason_ = reason ? std::move(reason) : std::make_exception_ptr(Exception("Interrupted"));
  source_.request_stop();
}

void Cancellation::ThrowIfCancelled() const {
  if (Cancelled()) std::rethrow_exception(reason_);
}

Cancellation::Wake::Wake(const RefPtr<Cancellation>& cancellation, Call wake) {
  if (cancellation) callback_.emplace(cancellation->source_.get_token(), Run{cancellation.get(), std::move(wake)});
}

}  // namespace tarnwick
