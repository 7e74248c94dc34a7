#include "receiver/zlib_scan_thread.h"

#include <pthread.h>

#include <utility>

namespace tarnwick {

ZlibScanThread::ZlibScanThread(const ByteRange& bytes)
    : feed_(*this, bytes),
      thread_([this, data = bytes.Buffer()->Data() + bytes.Offset(), size = bytes.Size()] { Walk(data, size); }) {}

ZlibScanThread::~ZlibScanThread() {
  stop_->Cancel(nullptr);
  // Orders the wake-up after a held-back walk's last look at stop_.
  { MutexLock lock(mutex_); }
  input_used_.NotifyAll();
  thread_.join();
}

void ZlibScanThread::Walk(const uint8_t* data, size_t size) {
  // Named so that its time can be told apart from the other threads'.
  pthread_setname_np(pthread_self(), "zlib-walk");
  try {
    ScanZlibStream(data, size, stop_.get(), &feed_);
  } catch (...) {
    // Out of memory, or the bytes will never come: nothing more is known
    // to be plain.
  }
  {
    MutexLock lock(mutex_);
    ended_ = true;
  }
  boundary_found_.NotifyAll();
}

bool ZlibScanThread::TakeBoundaries(std::deque<Boundary>& into, bool wait) {
  MutexLock lock(mutex_);
  while (wait && boundaries_.empty() && !ended_) boundary_found_.Wait(mutex_);
  if (boundaries_.empty()) return false;
  into.insert(into.end(), boundaries_.begin(), boundaries_.end());
  boundaries_.clear();
  return true;
}

void ZlibScanThread::Used(size_t at) {
  bool wake = false;
  {
    MutexLock lock(mutex_);
    if (at <= used_) return;
    used_ = at;
    wake = walk_waits_ && used_ >= walk_waits_for_;
  }
  if (wake) input_used_.NotifyAll();
}

bool ZlibScanThread::Feed::MayGoOn(size_t at) {
  ZlibScanThread& o = owner_;
  MutexLock lock(o.mutex_);
  if (at <= o.used_ + kLead || o.stop_->Cancelled()) return !o.stop_->Cancelled();
  // Held back, the walk waits until it may go a good way on, rather than
  // being woken for every block.
  o.walk_waits_ = true;
  o.walk_waits_for_ = at + kLeadRegained - kLead;
  while (!o.stop_->Cancelled() && o.used_ < o.walk_waits_for_) o.input_used_.Wait(o.mutex_);
  o.walk_waits_ = false;
  return !o.stop_->Cancelled();
}

void ZlibScanThread::Feed::BlocksPlain(uint64_t end_bit, uint64_t out, bool last) {
  {
    MutexLock lock(owner_.mutex_);
    owner_.boundaries_.push_back({end_bit, out, last});
  }
  owner_.boundary_found_.NotifyAll();
}

}  // namespace tarnwick
