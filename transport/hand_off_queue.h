#ifndef TARNWICK_TRANSPORT_HAND_OFF_QUEUE_H_
#define TARNWICK_TRANSPORT_HAND_OFF_QUEUE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

#include "protocol/data_block.h"
#include "protocol/ref_counted.h"

namespace tarnwick {

enum class HandOffKind {
  kSendRequest,    // connection to thread: write `block`, then read its reply when `wait`
  kWakeUp,         // connection to thread: look at the stop flag
  kBlockArrived,   // thread to connection: `block` was read from the socket
  kThreadFailure,  // thread to connection: `failure` was raised on the thread
  kSendDone,       // thread to connection: a block sent without waiting is written
  kQuit,           // to the connection: the process was told to quit
};

// One hand-off between the owner's thread and a transport thread. The entry
// holds its own reference to the block and owns the exception object.
struct HandOffEntry {
  HandOffKind kind = HandOffKind::kWakeUp;
  RefPtr<IDataBlock> block;
  bool wait = false;
  std::exception_ptr failure;
  // The transport thread that posted the entry (0: none). Lets a connection
  // tell a finished opening's late entries from the current one's.
  uint64_t source = 0;

  // WakeUp, SendDone, Quit.
  static HandOffEntry Signal(HandOffKind kind) {
    HandOffEntry entry;
    entry.kind = kind;
    return entry;
  }
  // SendRequest, BlockArrived.
  static HandOffEntry WithBlock(HandOffKind kind, RefPtr<IDataBlock> block, bool wait = false) {
    HandOffEntry entry = Signal(kind);
    entry.block = std::move(block);
    entry.wait = wait;
    return entry;
  }
  static HandOffEntry Failure(std::exception_ptr failure) {
    HandOffEntry entry = Signal(HandOffKind::kThreadFailure);
    entry.failure = std::move(failure);
    return entry;
  }
};

// First-in first-out queue of hand-off entries between two threads. Safe for
// any number of posting and taking threads; entries are delivered in posting
// order. A transport queue also keeps an eventfd readable exactly while it
// holds entries, so the transport thread can poll it together with its socket.
class HandOffQueue : public RefCounted {
 public:
  // What a waiting taker makes of one queued entry.
  enum class Verdict {
    kLeave,  // not for this wait: stays queued in its place
    kTake,   // removed and returned; the wait ends
    kPeek,   // a copy is returned and the entry stays queued; the wait ends
    kDrop,   // removed and discarded; the scan goes on
  };
  using Selector = std::function<Verdict(const HandOffEntry&)>;

  // A queue towards the owner's thread (no descriptor).
  static RefPtr<HandOffQueue> MakeReplyQueue();
  // A queue towards a transport thread, with its eventfd.
  static RefPtr<HandOffQueue> MakeTransportQueue();

  ~HandOffQueue() override;

  void Post(HandOffEntry entry);
  // Posts a quit entry unless one is queued already.
  void PostQuit();

  // Readable while entries wait; -1 for a reply queue.
  int SignalFd() const { return signal_fd_; }

  // The first entry, or nothing when the queue is empty. Never blocks.
  std::optional<HandOffEntry> TryTake();

  // Scans the entries in order with `select` until one ends the wait, and
  // waits for more while none does. Before each wait `give_up` is asked
  // (under the queue's lock, so it must not touch the queue); when it answers
  // true the wait ends with nothing. Whoever changes what `give_up` reads
  // calls Notify() afterwards.
  std::optional<HandOffEntry> Wait(const Selector& select, const std::function<bool()>& give_up);

  // Wakes every waiter to look again.
  void Notify();

  // Discards every entry that `select` answers kDrop for.
  void Purge(const Selector& select);

  size_t Size() const;

 private:
  explicit HandOffQueue(int signal_fd);
  void ClearSignalIfEmpty();  // with mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HandOffEntry> entries_;
  const int signal_fd_;
};

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_HAND_OFF_QUEUE_H_
