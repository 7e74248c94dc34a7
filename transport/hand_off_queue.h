#ifndef TARNWICK_TRANSPORT_HAND_OFF_QUEUE_H_
#define TARNWICK_TRANSPORT_HAND_OFF_QUEUE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>

#include "base/cancellation.h"
#include "base/mutex.h"
#include "base/ref_counted.h"
#include "base/unique_fd.h"
#include "protocol/data_block.h"

namespace tarnwick {

enum class HandOffKind {
  kSendRequest,    // connection to thread: write `block`, then read its reply when `wait`
  kBlockArrived,   // thread to connection: `block` was read from the socket
  kThreadFailure,  // thread to connection: `failure` was raised on the thread
  kSendDone,       // thread to connection: a block sent without waiting is written
};
constexpr size_t kHandOffKinds = 4;

// A set of entry kinds, as bits.
using HandOffKinds = uint32_t;
constexpr HandOffKinds KindBit(HandOffKind kind) { return HandOffKinds{1} << static_cast<unsigned>(kind); }
constexpr HandOffKinds kAllHandOffKinds = (HandOffKinds{1} << kHandOffKinds) - 1;

// One hand-off between the owner's thread and a transport thread. The entry
// holds its own reference to the block and owns the exception object.
struct HandOffEntry {
  HandOffKind kind = HandOffKind::kSendRequest;
  RefPtr<IDataBlock> block;
  bool wait = false;
  std::exception_ptr failure;
  // The transport thread that posted the entry (0: none). Lets a connection
  // tell a finished opening's late entries from the current one's.
  uint64_t source = 0;

  // SendDone, or a kind without a block in tests.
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
//
// Entries are kept in one lane per kind, stamped with their posting order, so
// a wait that watches some kinds never passes over the others: a reply waited
// for behind thousands of queued requests is found at once.
class HandOffQueue : public RefCounted {
 public:
  // What a waiting taker makes of one queued entry.
  enum class Verdict {
    kLeave,  // not for this wait: stays queued in its place
    kTake,   // removed and returned; the wait ends
    kDrop,   // removed and discarded; the scan goes on
  };
  using Selector = std::function<Verdict(const HandOffEntry&)>;

  // A queue towards the owner's thread (no descriptor).
  static RefPtr<HandOffQueue> MakeReplyQueue();
  // A queue towards a transport thread, with its eventfd.
  static RefPtr<HandOffQueue> MakeTransportQueue();

  ~HandOffQueue() override;

  void Post(HandOffEntry entry) EXCLUDES(mutex_);

  // Readable while entries wait; -1 for a reply queue.
  int SignalFd() const { return signal_fd_.Get(); }

  // The first entry, or nothing when the queue is empty. Never blocks.
  std::optional<HandOffEntry> TryTake() EXCLUDES(mutex_);

  // Scans the entries of the `watched` kinds in posting order with `select`
  // until one ends the wait, and waits for more while none does; entries of
  // other kinds are neither shown nor passed over. Before each wait `give_up`
  // (which, like `select`, must be given) is asked (under the queue's lock, so it must not touch the queue); when
  // it answers true the wait ends with nothing. Whoever changes what
  // `give_up` reads calls Notify() afterwards. Once `cancel` (if any) is
  // cancelled, the wait ends with nothing at once, whatever is queued: what
  // was posted because of the cancel does not outrun it. The cost is that of
  // the watched entries `select` leaves or drops, whatever else is queued.
  // Locks: `select` and `give_up` run under the queue's lock, so they take
  // no lock that is held around Post or Notify; the cancel's wake is
  // Notify, which takes the queue's lock, so nobody cancels holding it.
  std::optional<HandOffEntry> Wait(const RefPtr<Cancellation>& cancel, const Selector& select,
                                   const std::function<bool()>& give_up, HandOffKinds watched = kAllHandOffKinds)
      EXCLUDES(mutex_);

  // Wakes every waiter to look again.
  void Notify() EXCLUDES(mutex_);

  // Discards every entry that `select` (given) answers kDrop for.
  void Purge(const Selector& select) EXCLUDES(mutex_);

  size_t Size() const EXCLUDES(mutex_);

 private:
  struct Queued {
    uint64_t order;
    HandOffEntry entry;
  };
  using Lane = std::deque<Queued>;

  explicit HandOffQueue(UniqueFd signal_fd);
  // The next entry in posting order among the lanes of `kinds` at or after
  // each lane's position in `next`, or null.
  Lane* NextLane(HandOffKinds kinds, const std::array<size_t, kHandOffKinds>& next) REQUIRES(mutex_);
  void ClearSignalIfEmpty() REQUIRES(mutex_);

  mutable Mutex mutex_;
  CondVar changed_;
  std::array<Lane, kHandOffKinds> lanes_ GUARDED_BY(mutex_);
  size_t size_ GUARDED_BY(mutex_) = 0;
  uint64_t posted_ GUARDED_BY(mutex_) = 0;
  const UniqueFd signal_fd_;
};

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_HAND_OFF_QUEUE_H_
