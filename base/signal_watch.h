#ifndef TARNWICK_BASE_SIGNAL_WATCH_H_
#define TARNWICK_BASE_SIGNAL_WATCH_H_

#include <functional>
#include <initializer_list>
#include <thread>

#include "base/cancellation.h"
#include "base/ref_counted.h"
#include "base/unique_fd.h"

namespace tarnwick {

// Takes the given signals away from their default actions: blocks them in
// the calling thread, and so in every thread started after it, and hands
// each one that arrives to `on_signal` on a thread of its own, never in a
// handler, holding no lock; `on_signal` must not raise. Make it before any
// other thread starts; the signals stay blocked once it is gone.
class SignalWatch {
 public:
  using OnSignal = std::function<void(int signal_number)>;
  // Raises std::system_error when the signals cannot be watched.
  SignalWatch(std::initializer_list<int> signals, OnSignal on_signal);
  // Stops watching and joins the thread; call it not from `on_signal`.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void Watch();

  const OnSignal on_signal_;
  UniqueFd signal_fd_;
  const RefPtr<Cancellation> stop_ = MakeRef<Cancellation>();
  std::thread thread_;  // last: it uses everything above
};

}  // namespace tarnwick

#endif  // TARNWICK_BASE_SIGNAL_WATCH_H_
