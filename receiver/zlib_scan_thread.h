#ifndef TARNWICK_RECEIVER_ZLIB_SCAN_THREAD_H_
#define TARNWICK_RECEIVER_ZLIB_SCAN_THREAD_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include "base/arrival.h"
#include "base/byte_range.h"
#include "base/cancellation.h"
#include "base/mutex.h"
#include "receiver/zlib_stream_scan.h"

namespace tarnwick {

// Walks a zlib stream (ScanZlibStream) on a thread of its own, so that a
// faster inflater can follow while the walk tells, block by block, how far
// the stream is plain.
class ZlibScanThread {
 public:
  // Starts the walk over `bytes`, in memory or still arriving: it waits for
  // them, and tells every block boundary it finds plain (TakeBoundaries). It
  // keeps at most kLead bytes ahead of what its follower says it has used
  // (Used), so that the bytes between them stay few. Raises
  // std::system_error when no thread can be started.
  explicit ZlibScanThread(const ByteRange& bytes);
  // Stops the walk and waits for its thread. A walk that waits for arriving
  // bytes stops once they are in or will never come.
  ~ZlibScanThread();

  ZlibScanThread(const ZlibScanThread&) = delete;
  ZlibScanThread& operator=(const ZlibScanThread&) = delete;

  static constexpr size_t kLead = size_t{8} << 20;
  // Once held back, the walk goes on when this much of its lead is back.
  static constexpr size_t kLeadRegained = size_t{2} << 20;

  // The end of a run of blocks found plain: the bit it lies at in the
  // stream, the output before it, and whether the final block ends there.
  struct Boundary {
    uint64_t bit = 0;
    uint64_t out = 0;
    bool last = false;
  };
  // Moves the boundaries found since the last call to the end of `into`;
  // false when there was none. With `wait`, blocks until there is one or the
  // walk has ended, so that false says no more will come.
  bool TakeBoundaries(std::deque<Boundary>& into, bool wait) EXCLUDES(mutex_);
  // The follower no longer needs the stream's bytes before `at`.
  void Used(size_t at) EXCLUDES(mutex_);

 private:
  // What the walk waits for and hands over.
  class Feed : public ZlibScanFeed {
   public:
    Feed(ZlibScanThread& owner, ByteRange bytes) : owner_(owner), bytes_(std::move(bytes)) {}
    size_t WaitFor(size_t end) override { return bytes_.WaitFor(end); }
    bool MayGoOn(size_t at) override;
    void BlocksPlain(uint64_t end_bit, uint64_t out, bool last) override;

   private:
    ZlibScanThread& owner_;
    ByteReader bytes_;
  };

  void Walk(const uint8_t* data, size_t size) EXCLUDES(mutex_);

  // Cancelled by the destructor: the walk looks at it between blocks, and
  // now and then inside one, and while it is held back.
  const RefPtr<Cancellation> stop_ = MakeRef<Cancellation>();

  // Boundaries on their way to the follower, what it has used, and whether
  // the walk has ended or waits for it.
  Mutex mutex_;
  CondVar boundary_found_;
  CondVar input_used_;
  std::deque<Boundary> boundaries_ GUARDED_BY(mutex_);
  size_t used_ GUARDED_BY(mutex_) = 0;
  bool ended_ GUARDED_BY(mutex_) = false;
  bool walk_waits_ GUARDED_BY(mutex_) = false;
  size_t walk_waits_for_ GUARDED_BY(mutex_) = 0;  // the use that lets it go on
  Feed feed_;

  std::thread thread_;
};

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_ZLIB_SCAN_THREAD_H_
