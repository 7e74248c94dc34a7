#ifndef TARNWICK_RECEIVER_CHECKED_INFLATER_H_
#define TARNWICK_RECEIVER_CHECKED_INFLATER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/byte_buffer.h"
#include "base/byte_range.h"
#include "receiver/inflater.h"
#include "receiver/zlib_scan_thread.h"

namespace tarnwick {

// The fast back end (igzip), checked: it inflates a zlib stream that lies in
// a byte buffer, its bytes in memory or still arriving, but is given only
// the blocks a walk on a second thread (ZlibScanThread) has found plain, so
// that all it produces is zlib's output too. The walk leads; the back end
// follows, and the walk keeps at most ZlibScanThread::kLead bytes ahead of
// it. A read is handed out only when a block after the read's end is plain
// as well: zlib, having filled the read, reads on through what needs no
// output space, and would meet nothing else there. For any other read (a
// block the walk declines, the final block and the trailer, a back end that
// stumbles) zlib takes the stream over (TakeOver) at a block boundary, which
// needs only the compressed bytes from there on, the output window before
// it and the Adler-32 sum up to it; those of the boundary the output has
// passed last are kept.
class CheckedInflater {
 public:
  // Starts the walk over `bytes`, which begin with the zlib stream and are
  // kept until this object is gone. Null when the back end is not built in,
  // fails its self-test (BackEndPassesSelfTest), or no thread or memory can
  // be had.
  static std::unique_ptr<CheckedInflater> Start(InflaterKind kind, const ByteRange& bytes);

  CheckedInflater(const CheckedInflater&) = delete;
  CheckedInflater& operator=(const CheckedInflater&) = delete;
  ~CheckedInflater() = default;

  // Puts the output [position, position + count) into `buffer`, where
  // `position` is where the last read that returned true ended (0 at
  // first). False when zlib must take over for this read.
  bool Read(uint8_t* buffer, uint64_t position, uint32_t count);

  // zlib set to go on with the stream where it takes over.
  struct Handover {
    std::unique_ptr<Inflater> zlib;  // null when zlib cannot set up its state
    size_t in = 0;                   // the stream's next byte for it
    uint64_t out = 0;                // the output before that byte
  };
  // After Read returned false: zlib resumed at the last boundary before the
  // read's end that it can resume from (at worst the stream's start). When
  // that boundary lies inside the read, the output before it is put into
  // `buffer`. Nothing but destruction may follow.
  Handover TakeOver(uint8_t* buffer, uint64_t position, uint32_t count);

  // The stream's bytes before this are no longer needed.
  size_t NeededFrom() const noexcept { return std::min(in_, static_cast<size_t>(boundaries_.front().bit / 8)); }

 private:
  static constexpr size_t kWindow = 32768;
  // The output kept: the window of the boundary zlib would resume from, and
  // what the fast back end produced since. A power of two, and large enough
  // for a mapping of huge pages: filling fresh memory a small page at a time
  // costs more than inflating into it.
  static constexpr size_t kRing = size_t{2} << 20;
  static_assert(kRing >= ByteBuffer::kMappedFrom);
  // Output produced at a time, small enough to be still in the cache when
  // it is summed and copied out.
  static constexpr size_t kSpan = size_t{128} << 10;

  struct Boundary : ZlibScanThread::Boundary {
    uint32_t adler = 1;  // known for the first `summed_` boundaries
  };

  CheckedInflater(std::unique_ptr<Inflater> fast, const uint8_t* data, size_t size);

  // Takes the boundaries the walk has found since; with `wait`, waits for
  // one. False when there is none (with `wait`: there will be none).
  bool Collect(bool wait);
  // Runs the fast back end on once; false when it fails or is stuck.
  bool Produce(uint64_t end);
  // Makes room in the ring for more output while the read goes to `end`.
  void MakeRoom(uint64_t end);
  // Moves the boundary kept to the last one whose output ends at or before
  // `limit` and before `below`; true when it moved.
  bool Advance(uint64_t limit, uint64_t below);
  // Carries the Adler-32 sum over `size` new bytes at `data`, noting it at
  // every boundary they pass.
  void Sum(const uint8_t* data, size_t size);
  // Copies the output [from, until), which the ring holds, to `to`.
  void CopyRing(uint8_t* to, uint64_t from, uint64_t until) const;

  static uint64_t WindowStart(uint64_t out) { return out < kWindow ? 0 : out - kWindow; }

  std::unique_ptr<Inflater> fast_;
  const uint8_t* data_;  // the stream's bytes
  size_t size_;
  std::unique_ptr<ZlibScanThread> walk_;

  std::deque<ZlibScanThread::Boundary> found_;  // as the walk hands them over
  // The boundary zlib would resume from for the next read first, then those
  // found after it.
  std::deque<Boundary> boundaries_;
  size_t summed_ = 1;
  uint64_t confirmed_out_ = 0;  // output of all blocks found plain
  size_t confirmed_in_ = 2;     // the bytes holding them
  bool final_seen_ = false;

  size_t in_ = 2;  // the next byte for the fast back end, past the header
  uint64_t produced_ = 0;
  uint32_t adler_ = 1;
  uint64_t copied_ = 0;  // the output the current read has so far

  RefPtr<ByteBuffer> ring_;  // output [keep_from_, produced_)
  uint64_t keep_from_ = 0;
  std::vector<uint8_t> saved_window_;  // the kept boundary's, once the ring has moved past it
  bool window_saved_ = false;
};

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_CHECKED_INFLATER_H_
