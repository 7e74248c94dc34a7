#ifndef TARNWICK_BASE_BYTE_BUFFER_H_
#define TARNWICK_BASE_BYTE_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "base/ref_counted.h"

namespace tarnwick {

class Arrival;

// A counted, growable run of bytes. A data block, an array's raw element
// storage and a memory stream can share one buffer or hand it over, so a large
// payload is held once. A holder that wants to write into a buffer that
// someone else also holds makes its own copy first. A buffer whose bytes are
// still arriving is read only through a ByteReader (base/arrival.h).
class ByteBuffer : public RefCounted {
 public:
  // From one huge page on, the bytes live in a mapping of their own that
  // asks for huge pages; its capacity is rounded up to whole 2 MiB. A payload
  // of a few megabytes filled a small page at a time spends more on page
  // faults than on receiving it.
  static constexpr size_t kMappedFrom = size_t{2} << 20;

  // Returns null when the memory cannot be had.
  static RefPtr<ByteBuffer> Create(size_t size) noexcept;

  uint8_t* Data() noexcept { return data_; }
  const uint8_t* Data() const noexcept { return data_; }
  size_t Size() const noexcept { return size_; }
  size_t Capacity() const noexcept { return capacity_; }
  bool Shared() const noexcept { return RefCount() > 1; }

  // Changes the size, growing the capacity geometrically; new bytes are
  // undefined. Returns false (and changes nothing) when memory runs out.
  bool Resize(size_t size) noexcept;
  // Like Resize, but allocates exactly `size` (or, from kMappedFrom on, the
  // next 2 MiB) when it must grow.
  bool ResizeExact(size_t size) noexcept;

  // The bytes [from, to) will not be read again: the whole huge pages among
  // them go back to the system, and reading them gives zeros. Returns the
  // end of what went back, which is `from` when nothing did.
  size_t Discard(size_t from, size_t to) noexcept;
  // The bytes [from, to) will not be read again: up to kReusedAhead bytes of
  // their whole huge pages move to where the writer, now at `filled`, will
  // write next, so that it fills pages already faulted in rather than fresh
  // ones the system must zero first. Only the writer calls it, between its
  // writes. Returns the end of what moved; the pages above it stay.
  size_t MoveAhead(size_t from, size_t to, size_t filled) noexcept;
  // The most MoveAhead keeps ahead of the writer.
  static constexpr size_t kReusedAhead = size_t{4} << 20;

 private:
  // The bytes still to arrive, when they are; only the handles of
  // arrival.h reach it.
  friend class Arrival;
  friend class ByteReader;
  friend class ArrivalFiller;

  ByteBuffer() = default;
  ~ByteBuffer() override;
  bool Reserve(size_t capacity) noexcept;
  // Where the whole huge pages of [from, to) end; `from` when there are none.
  size_t WholePagesEnd(size_t from, size_t to) const noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;   // mmap'd (from kMappedFrom on), else malloc'd
  size_t reused_to_ = 0;  // pages moved by MoveAhead lie below this
  RefPtr<Arrival> arrival_;
};

}  // namespace tarnwick

#endif  // TARNWICK_BASE_BYTE_BUFFER_H_
