#ifndef TARNWICK_TRANSPORT_TRANSPORT_THREAD_H_
#define TARNWICK_TRANSPORT_TRANSPORT_THREAD_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/cancellation.h"
#include "base/ref_counted.h"
#include "protocol/data_block.h"
#include "transport/hand_off_queue.h"
#include "transport/transport.h"

namespace tarnwick {

// One thread that owns one transport for one opening: it connects, does
// every read and write, and watches the socket between calls. It reaches its
// owner only through the reply queue: blocks read as BlockArrived, failures
// as ThreadFailure (the very exception object), written no-wait blocks as
// SendDone.
//
// The handle is used on the owner's thread only. The thread itself holds the
// transport and a counted share of the state (cancellation, end notice,
// queues); it never outlives the handle, which stops and joins it.
class TTransportThread : public RefCounted {
 public:
  // Starts the thread at once. It becomes the only holder of `transport`;
  // both it and `reply_queue` must be given.
  // Every wait of the thread and the transport ends when `cancel` is
  // cancelled, or when the thread is stopped.
  TTransportThread(RefPtr<HandOffQueue> reply_queue, RefPtr<ITransport> transport,
                   RefPtr<Cancellation> cancel = nullptr);
  // Stops the thread as Stop() does if that has not happened yet.
  ~TTransportThread() override;

  TTransportThread(const TTransportThread&) = delete;
  TTransportThread& operator=(const TTransportThread&) = delete;

  // Blocks until the thread has made its queue and is about to connect.
  void WaitUntilReady();

  // Tells entries of this thread from those of other openings.
  uint64_t Source() const;

  void PostRequest(const RefPtr<IDataBlock>& block, bool wait);

  // A thread that ended by itself stays known, and the next waiting call
  // finds the failure that ended it.

  // True once the run is over.
  bool Ended() const;

  // Cancels every wait of the thread, which then
  // closes its transport and ends; joins it. Every wait of the thread ends
  // on the cancel, so this takes no longer than closing the socket, or an
  // interceptor's call under way.
  void Stop();

  // Shared with the running thread.
  struct State;

 private:
  // See transport/transport_thread_testing.h.
  friend bool HoldsTransport(const TTransportThread& thread);
  friend bool WaitForEnd(TTransportThread& thread, std::chrono::milliseconds timeout);
  RefPtr<State> state_;
  std::thread thread_;
};

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_TRANSPORT_THREAD_H_
