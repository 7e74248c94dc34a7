#ifndef TARNWICK_BASE_ARRIVAL_H_
#define TARNWICK_BASE_ARRIVAL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include "base/byte_buffer.h"
#include "base/byte_range.h"
#include "base/cancellation.h"
#include "base/mutex.h"
#include "base/ref_counted.h"

namespace tarnwick {

// Bytes of a buffer that are still arriving: one filler puts them in from
// the front, in order, while readers take what is in. The two sides meet
// only here, each through a handle of its own (ByteReader, ArrivalFiller),
// under the lock of this one buffer's arrival. A reader that takes the
// buffer's bytes by address instead (a range shared out of a block, the
// checked inflater, the stream walk) must have waited for them through a
// ByteReader first: nothing here stops a read past what arrived.
//
// The filler keeps at most kWindow bytes ahead of the furthest any reader
// has asked for, and once no reader is left fills to the end, the bytes
// going back to the system as they come. A failure of the filler (the
// transfer broke) reaches every reader that waits for bytes that will not
// come; a cancel ends the waits of both sides.
//
// Locks: the wake a wait leaves with the cancel takes this arrival's lock,
// so the cancel must not be asked for under it; the waits make and drop
// their wakes outside it, and only ask Cancelled() / ThrowIfCancelled()
// (which take no lock) under it.
class Arrival : public RefCounted {
 public:
  static constexpr size_t kWindow = size_t{16} << 20;

  // A buffer of `size` bytes, the first `filled` of them in, the rest to be
  // put in by the filler that `*filler` becomes. Null when the memory cannot
  // be had.
  static RefPtr<ByteBuffer> CreateBuffer(size_t size, size_t filled, RefPtr<Cancellation> cancel,
                                         class ArrivalFiller* filler);

 private:
  friend class ByteReader;
  friend class ArrivalFiller;

  Arrival(size_t size, size_t filled, RefPtr<Cancellation> cancel);
  ~Arrival() override = default;

  bool Complete() const noexcept;
  // Readers: blocks until the bytes [0, end) are in (end <= size); returns
  // how many are in. Raises the filler's failure or the cancel's reason.
  size_t WaitFor(size_t end) EXCLUDES(mutex_);
  // Readers: the bytes below `end` will not be read again.
  void Passed(ByteBuffer& bytes, size_t end) noexcept EXCLUDES(mutex_);
  // Filler: blocks until it may fill past `in`, or `deadline` has passed
  // (then returns at most `in`); returns how far it may fill.
  size_t WaitForRoom(ByteBuffer& bytes, size_t in, std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);
  void Arrived(ByteBuffer& bytes, size_t end) noexcept EXCLUDES(mutex_);
  void Fail(std::exception_ptr failure) noexcept EXCLUDES(mutex_);

  const size_t size_;
  const RefPtr<Cancellation> cancel_;
  Mutex mutex_;
  CondVar changed_;
  // Stored under the mutex, so a waiter cannot miss a change; read without
  // it on the fast paths.
  std::atomic<size_t> filled_;
  size_t needed_ GUARDED_BY(mutex_) = 0;  // the furthest any reader has asked for or passed
  // Memory below this went back to the system or moved ahead of the
  // filler; the pages from it to `passed_` are kept for the filler to reuse,
  // up to ByteBuffer::kReusedAhead of them.
  size_t given_back_ GUARDED_BY(mutex_) = 0;
  size_t passed_ GUARDED_BY(mutex_) = 0;  // the furthest every reader is done with
  std::exception_ptr failure_ GUARDED_BY(mutex_);
};

// Reads a ByteRange from the front, its bytes in memory or still arriving.
// Every read waits for its bytes and raises the failure that ended their
// arrival. Copies share the bytes; each has its own position.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteRange range) : range_(std::move(range)) {}

  const ByteRange& Range() const noexcept { return range_; }
  size_t Size() const noexcept { return range_.Size(); }
  bool HasBuffer() const noexcept { return range_.HasBuffer(); }
  // True while some of the buffer's bytes are still to come.
  bool Arriving() const noexcept;

  // Waits until the first `end` bytes are in (end cut to the size); returns
  // how many are in.
  size_t WaitFor(size_t end) const;
  // The bytes [at, at + n), waited for; `at + n` must not pass the size.
  const uint8_t* At(size_t at, size_t n) const;
  // The bytes from `at` on, with no wait: only for bytes a wait has covered
  // (WaitFor, At) or a buffer that is not arriving.
  const uint8_t* Covered(size_t at) const noexcept { return range_.Buffer()->Data() + range_.Offset() + at; }

  // Forward reading: the next `n` bytes, waited for; the position moves
  // past them.
  const uint8_t* Read(size_t n);
  size_t Position() const noexcept { return position_; }
  // The bytes before `at` will not be read again by anyone: their memory
  // goes back to the system (whole huge pages of an arriving buffer only).
  void GiveBackBefore(size_t at) noexcept;
  // Reads on to the end of the buffer's arrival, giving the bytes back as
  // it goes; raises the failure that ended it. Nothing to do when all is in.
  void ReadToEnd();

  // Lets go of the bytes.
  void Reset() noexcept { *this = ByteReader(); }

 private:
  ByteRange range_;
  size_t position_ = 0;
};

// The filler's handle on a buffer whose bytes arrive. A filler that goes
// away before the end fails the arrival with "the transfer broke".
class ArrivalFiller {
 public:
  ArrivalFiller() = default;
  ~ArrivalFiller();
  ArrivalFiller(ArrivalFiller&& other) noexcept;
  ArrivalFiller& operator=(ArrivalFiller&& other) noexcept;

  bool Active() const noexcept { return buffer_ != nullptr; }
  size_t Filled() const noexcept { return filled_; }
  size_t Size() const noexcept { return buffer_ ? buffer_->Size() : 0; }
  // Blocks until there is room past Filled() or `deadline` has passed;
  // returns how far the filler may fill (Filled() or less: no room yet).
  // Raises the cancel's reason.
  size_t WaitForRoom(std::chrono::steady_clock::time_point deadline);
  // Where the next bytes go, up to what WaitForRoom allowed.
  uint8_t* Space() noexcept { return buffer_->Data() + filled_; }
  // `n` more bytes are in; readers waiting for them wake.
  void Arrived(size_t n) noexcept;
  // The rest will never come: readers that wait for it raise `failure`.
  // The handle is done.
  void Fail(std::exception_ptr failure) noexcept;
  // Every byte is in: the handle is done.
  bool Done() const noexcept { return buffer_ && filled_ >= buffer_->Size(); }
  void Finish() noexcept;

 private:
  friend class Arrival;
  RefPtr<ByteBuffer> buffer_;
  size_t filled_ = 0;
};

}  // namespace tarnwick

#endif  // TARNWICK_BASE_ARRIVAL_H_
