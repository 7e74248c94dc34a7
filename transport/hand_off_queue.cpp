#include "transport/hand_off_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/exceptions.h"

namespace tarnwick {

RefPtr<HandOffQueue> HandOffQueue::MakeReplyQueue() { return RefPtr<HandOffQueue>(new HandOffQueue(-1)); }

RefPtr<HandOffQueue> HandOffQueue::MakeTransportQueue() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    throw Exception(Format("Cannot create hand-off queue: %s", std::strerror(error)));
  }
  return RefPtr<HandOffQueue>(new HandOffQueue(fd));
}

HandOffQueue::HandOffQueue(int signal_fd) : signal_fd_(signal_fd) {}

HandOffQueue::~HandOffQueue() {
  if (signal_fd_ >= 0) close(signal_fd_);
}

void HandOffQueue::Post(HandOffEntry entry) {
  {
    std::lock_guard lock(mutex_);
    bool was_empty = entries_.empty();
    entries_.push_back(std::move(entry));
    if (was_empty && signal_fd_ >= 0) {
      uint64_t one = 1;
      // Only fails when the counter would overflow, and it is drained at empty.
      [[maybe_unused]] ssize_t n = write(signal_fd_, &one, sizeof one);
    }
  }
  changed_.notify_all();
}

void HandOffQueue::PostQuit() {
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
      if (entry.kind == HandOffKind::kQuit) return;
  }
  Post(HandOffEntry::Signal(HandOffKind::kQuit));
}

void HandOffQueue::ClearSignalIfEmpty() {
  if (!entries_.empty() || signal_fd_ < 0) return;
  uint64_t count;
  [[maybe_unused]] ssize_t n = read(signal_fd_, &count, sizeof count);
}

std::optional<HandOffEntry> HandOffQueue::TryTake() {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  HandOffEntry entry = std::move(entries_.front());
  entries_.pop_front();
  ClearSignalIfEmpty();
  return entry;
}

std::optional<HandOffEntry> HandOffQueue::Wait(const Selector& select, const std::function<bool()>& give_up) {
  std::optional<HandOffEntry> result;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      for (auto it = entries_.begin(); it != entries_.end();) {
        Verdict verdict = select(*it);
        if (verdict == Verdict::kLeave) {
          ++it;
        } else if (verdict == Verdict::kDrop) {
          it = entries_.erase(it);
        } else if (verdict == Verdict::kPeek) {
          result = *it;
          break;
        } else {
          result = std::move(*it);
          entries_.erase(it);
          break;
        }
      }
      ClearSignalIfEmpty();
      if (result || give_up()) break;
      changed_.wait(lock);
    }
  }
  return result;
}

void HandOffQueue::Notify() {
  // Taking the lock orders this wake-up after any waiter's last look.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void HandOffQueue::Purge(const Selector& select) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const HandOffEntry& entry) { return select(entry) == Verdict::kDrop; });
  ClearSignalIfEmpty();
}

size_t HandOffQueue::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tarnwick
