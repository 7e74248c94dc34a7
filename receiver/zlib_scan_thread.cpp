#include "receiver/zlib_scan_thread.h"

namespace tarnwick {

ZlibScanThread::ZlibScanThread(const uint8_t* data, size_t size) : thread_([this, data, size] { Walk(data, size); }) {}

ZlibScanThread::~ZlibScanThread() {
  progress_.stop.store(true, std::memory_order_relaxed);
  thread_.join();
}

void ZlibScanThread::Walk(const uint8_t* data, size_t size) {
  try {
    result_ = ScanZlibStream(data, size, &progress_);
  } catch (...) {
    result_ = ZlibStreamScan{};  // out of memory: nothing is known to be plain
    result_.plain_size = progress_.plain_size.load(std::memory_order_relaxed);
  }
  progress_.plain_size.store(result_.plain_size | kEnded, std::memory_order_release);
  progress_.plain_size.notify_all();
}

uint64_t ZlibScanThread::WaitPlainBeyond(uint64_t size) {
  uint64_t seen = progress_.plain_size.load(std::memory_order_acquire);
  while ((seen & kEnded) == 0 && seen <= size) {
    progress_.plain_size.wait(seen, std::memory_order_acquire);
    seen = progress_.plain_size.load(std::memory_order_acquire);
  }
  return seen & ~kEnded;
}

const ZlibStreamScan& ZlibScanThread::WaitResult() {
  WaitPlainBeyond(~kEnded);  // more than any stream inflates to
  return result_;
}

}  // namespace tarnwick
