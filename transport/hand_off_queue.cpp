/*
 * Carries entries between threads under one mutex, and lets a poll loop see that something is
 * queued. Posting stamps an entry with a running number and appends it to the lane of its kind;
 * taking merges the lanes back by that number. The entry count spans the lanes and drives the
 * eventfd: the post that ends emptiness signals it, and whichever removal restores emptiness
 * drains it. Waiters sleep on a condition variable and rescan after each wake-up.
 */
#include "transport/hand_off_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "protocol/exceptions.h"

namespace tarnwick {

RefPtr<HandOffQueue> HandOffQueue::MakeReplyQueue() { return RefPtr<HandOffQueue>(new HandOffQueue(UniqueFd())); }

RefPtr<HandOffQueue> HandOffQueue::MakeTransportQueue() {
  UniqueFd fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd.Valid()) throw Exception(Format("Cannot create hand-off queue: %s", std::strerror(errno)));
  return RefPtr<HandOffQueue>(new HandOffQueue(std::move(fd)));
}

HandOffQueue::HandOffQueue(UniqueFd signal_fd) : signal_fd_(std::move(signal_fd)) {}

HandOffQueue::~HandOffQueue() = default;

void HandOffQueue::Post(HandOffEntry entry) {
  {
    MutexLock lock(mutex_);
    bool was_empty = size_ == 0;
    lanes_[static_cast<size_t>(entry.kind)].push_back(Queued{posted_++, std::move(entry)});
    ++size_;
    // One write covers a whole run of entries: posting three to an empty queue signals once, and
    // the descriptor stays readable until the last is removed.
    if (was_empty && signal_fd_.Valid()) {
      uint64_t one = 1;
      // Only fails when the counter would overflow, and it is drained at empty.
      [[maybe_unused]] ssize_t n = write(signal_fd_.Get(), &one, sizeof one);
    }
  }
  changed_.NotifyAll();
}

void HandOffQueue::ClearSignalIfEmpty() {
  if (size_ != 0 || !signal_fd_.Valid()) return;
  uint64_t count;
  // The queue may already have been empty, leaving the counter at zero; the descriptor is
  // non-blocking, so this read then returns at once instead of stalling with the lock held.
  [[maybe_unused]] ssize_t n = read(signal_fd_.Get(), &count, sizeof count);
}

HandOffQueue::Lane* HandOffQueue::NextLane(HandOffKinds kinds, const std::array<size_t, kHandOffKinds>& next) {
  size_t best = kHandOffKinds;
  for (size_t k = 0; k < kHandOffKinds; ++k) {
    if (!(kinds & (HandOffKinds{1} << k)) || next[k] >= lanes_[k].size()) continue;
    // Stamps rise within a lane, so comparing one candidate per lane is enough. With stamps 0 and
    // 3 in one lane, 1 in another and the 0 already passed, 3 meets 1 and the second lane wins.
    if (best == kHandOffKinds || lanes_[k][next[k]].order < lanes_[best][next[best]].order) best = k;
  }
  return best == kHandOffKinds ? nullptr : &lanes_[best];
}

std::optional<HandOffEntry> HandOffQueue::TryTake() {
  MutexLock lock(mutex_);
  Lane* lane = NextLane(kAllHandOffKinds, {});
  if (!lane) return std::nullopt;
  HandOffEntry entry = std::move(lane->front().entry);
  lane->pop_front();
  --size_;
  ClearSignalIfEmpty();
  return entry;
}

std::optional<HandOffEntry> HandOffQueue::Wait(const RefPtr<Cancellation>& cancel, const Selector& select,
                                               const std::function<bool()>& give_up, HandOffKinds watched) {
  assert(select && give_up);
  // Made before the lock is taken, as the cancel's Notify takes it.
  Cancellation::Wake wake(cancel, [this](const std::exception_ptr&) { Notify(); });
  std::optional<HandOffEntry> result;
  {
    MutexLock lock(mutex_);
    for (;;) {
      if (cancel && cancel->Cancelled()) break;
      // Per lane, how many entries this scan has left in place.
      std::array<size_t, kHandOffKinds> next{};
      while (Lane* lane = NextLane(watched, next)) {
        size_t& position = next[static_cast<size_t>(lane - lanes_.data())];
        auto it = lane->begin() + static_cast<std::ptrdiff_t>(position);
        Verdict verdict = select(it->entry);
        if (verdict == Verdict::kLeave) {
          ++position;
          continue;
        }
        if (verdict == Verdict::kTake) result = std::move(it->entry);
        // The position stays put, since erasing moves the lane's next entry into it.
        lane->erase(it);
        --size_;
        if (result) break;
      }
      ClearSignalIfEmpty();
      // Asked only after the scan, so an entry already queued is still delivered when the wait is
      // about to be given up.
      if (result || give_up()) break;
      changed_.Wait(mutex_);
    }
  }
  return result;
}

void HandOffQueue::Notify() {
  // Taking the lock orders this wake-up after any waiter's last look.
  { MutexLock lock(mutex_); }
  changed_.NotifyAll();
}

void HandOffQueue::Purge(const Selector& select) {
  assert(select);
  MutexLock lock(mutex_);
  // Goes lane by lane, not in posting order; a kTake answer keeps the entry, as kLeave does.
  for (Lane& lane : lanes_)
    size_ -= std::erase_if(lane, [&](const Queued& queued) { return select(queued.entry) == Verdict::kDrop; });
  ClearSignalIfEmpty();
}

size_t HandOffQueue::Size() const {
  MutexLock lock(mutex_);
  return size_;
}

}  // namespace tarnwick
