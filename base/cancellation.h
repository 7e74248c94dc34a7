#ifndef TARNWICK_BASE_CANCELLATION_H_
#define TARNWICK_BASE_CANCELLATION_H_

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/ref_counted.h"
#include "base/unique_fd.h"

namespace tarnwick {

// Ends blocking waits early. A wait is given the object and wakes when it is
// cancelled; from then on every wait given it raises the reason at once.
// Waits in poll() watch Fd(); waits on a condition variable hold a Wake for
// their length, or wait on Token(). Any thread may cancel (not a signal
// handler).
//
// Built on std::stop_source: asking whether it was cancelled takes no lock,
// and the cancel runs every Wake on the cancelling thread holding no lock of
// ours, so a Wake may take any lock that is not held where the Cancel is
// called. The one lock rule: a Wake must not be made or destroyed under a
// lock its call takes (its destructor waits for a call under way on another
// thread).
class Cancellation : public RefCounted {
 public:
  // Raises std::system_error when no descriptor can be had. With a
  // `parent`, it is cancelled (with the same reason) when the parent is.
  explicit Cancellation(RefPtr<Cancellation> parent = nullptr);
  ~Cancellation() override;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // The first reason stays. Cancelled() is true once it returns; the
  // first call returns once every Wake has run.
  void Cancel(std::exception_ptr reason) noexcept;
  bool Cancelled() const noexcept { return source_.stop_requested(); }
  // Raises the reason once cancelled. Takes no lock.
  void ThrowIfCancelled() const;
  // Polls readable once cancelled.
  int Fd() const noexcept { return fd_.Get(); }
  // For std::condition_variable_any and the like.
  std::stop_token Token() const noexcept { return source_.get_token(); }

  // While it lives, a Cancel calls `wake` with the reason, on the
  // cancelling thread; made after the cancel, it calls `wake` at once, in
  // its constructor. A wait makes it first and then tests Cancelled() with
  // its own condition, so no cancel slips between the two.
  class Wake {
   public:
    using Call = std::function<void(const std::exception_ptr& reason)>;
    Wake(const RefPtr<Cancellation>& cancellation, Call wake);
    ~Wake() = default;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

   private:
    struct Run {
      const Cancellation* cancellation;
      Call wake;
      void operator()() { wake(cancellation->reason_); }
    };
    std::optional<std::stop_callback<Run>> callback_;
  };

 private:
  struct WriteFd {
    int fd;
    void operator()() const noexcept;
  };
  struct CancelChild {
    Cancellation* child;
    const Cancellation* parent;
    void operator()() const noexcept { child->Cancel(parent->reason_); }
  };

  std::atomic<bool> claimed_{false};
  // Written once, by the first Cancel, before the stop is requested; read
  // only once it is, so it needs no lock.
  std::exception_ptr reason_;
  std::stop_source source_;
  UniqueFd fd_;
  std::optional<std::stop_callback<WriteFd>> fd_wake_;
  const RefPtr<Cancellation> parent_;
  // Goes first: a parent's cancel under way finishes before we do.
  std::optional<std::stop_callback<CancelChild>> parent_wake_;
};

}  // namespace tarnwick

#endif  // TARNWICK_BASE_CANCELLATION_H_
