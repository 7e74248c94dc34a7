#ifndef TARNWICK_RECEIVER_ZLIB_SCAN_THREAD_H_
#define TARNWICK_RECEIVER_ZLIB_SCAN_THREAD_H_

#include <cstddef>
#include <cstdint>
#include <thread>

#include "receiver/zlib_stream_scan.h"

namespace tarnwick {

// Walks a zlib stream (ScanZlibStream) on a thread of its own, so that a
// faster inflater can go ahead while the walk tells, block by block, how far
// the stream is plain.
class ZlibScanThread {
 public:
  // Starts the walk over data[0, size), which must stay as it is until this
  // object is gone. Raises std::system_error when no thread can be started.
  ZlibScanThread(const uint8_t* data, size_t size);
  // Stops the walk and waits for its thread.
  ~ZlibScanThread();

  ZlibScanThread(const ZlibScanThread&) = delete;
  ZlibScanThread& operator=(const ZlibScanThread&) = delete;

  // Blocks until the walk has found more than `size` inflated bytes plain or
  // has ended; returns the inflated size found plain by then.
  uint64_t WaitPlainBeyond(uint64_t size);
  // Blocks until the walk has ended; returns what it found.
  const ZlibStreamScan& WaitResult();

 private:
  static constexpr uint64_t kEnded = uint64_t{1} << 63;

  void Walk(const uint8_t* data, size_t size);

  // The walk's progress; the wrapper sets kEnded over the final size once
  // result_ is written.
  ZlibScanProgress progress_;
  ZlibStreamScan result_;
  std::thread thread_;
};

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_ZLIB_SCAN_THREAD_H_
