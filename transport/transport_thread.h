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
  // Starts the thread at once. It becomes the only holder of `transport`.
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

  // The step to run on the owner's thread once the run is over (also when
  // it is over already). The thread never runs it; it only marks it due,
  // for an owner loop to run between calls. The tool's owner runs no such
  // loop, so there a thread that ended by itself stays known and the next
  // waiting call finds the failure that ended it.
  void SetEndNotice(std::function<void()> notice);
  void ClearEndNotice();

  // True until the thread has let go of its transport.
  bool HoldsTransport() const;
  // True once the run is over.
  bool Ended() const;
  // Waits until the run is over, at most `timeout`. Returns Ended().
  bool WaitForEnd(std::chrono::milliseconds timeout);

  // Clears the end notice and cancels every wait of the thread, which then
  // closes its transport and ends; joins it. Every wait of the thread ends
  // on the cancel, so this takes no longer than closing the socket, or an
  // interceptor's call under way.
  void Stop();

  // Shared with the running thread.
  struct State;

 private:
  // Plays the owner loop's part; see transport/transport_thread_testing.h.
  friend bool DeliverEndNotice(TTransportThread& thread);
  RefPtr<State> state_;
  std::thread thread_;
};

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_TRANSPORT_THREAD_H_
