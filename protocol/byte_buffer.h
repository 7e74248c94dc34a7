#ifndef TARNWICK_PROTOCOL_BYTE_BUFFER_H_
#define TARNWICK_PROTOCOL_BYTE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "protocol/ref_counted.h"

namespace tarnwick {

// A counted, growable run of bytes. A data block, an array's raw element
// storage and a memory stream can share one buffer or hand it over, so a large
// payload is held once. A holder that wants to write into a buffer that
// someone else also holds makes its own copy first.
class ByteBuffer : public RefCounted {
 public:
  // From one huge page on, the bytes live in a mapping of their own that
  // asks for huge pages; its capacity is rounded up to whole 2 MiB. A payload
  // of a few megabytes filled a small page at a time spends more on page
  // faults than on receiving it.
  static constexpr size_t kMappedFrom = size_t{2} << 20;

  // Returns null when the memory cannot be had.
  static RefPtr<ByteBuffer> Create(size_t size) noexcept;

  // A buffer of `size` bytes that are still to arrive, filled in order from
  // the front by one filler while others read what is in. Its size never
  // changes. Readers wait for bytes (WaitFor); the one reader that goes
  // forward through all of it returns what it is done with (GiveBack), and
  // the filler is held back while it is far ahead of that (WaitForRoom).
  // `filled` bytes from the front are in already. Null when the memory
  // cannot be had.
  static RefPtr<ByteBuffer> CreateArriving(size_t size, size_t filled) noexcept;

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

  // ---- bytes still arriving (no-ops on an ordinary buffer) ----

  // How far ahead of the reader's last need the filler may go.
  static constexpr size_t kArrivalWindow = size_t{16} << 20;

  bool Arriving() const noexcept { return arrival_ != nullptr; }
  // Blocks until the bytes [0, end) are in (end is cut to the size); returns
  // how many are in. Raises the filler's failure when the bytes will never
  // come, or the reason given to InterruptArrivals.
  size_t WaitFor(size_t end) const { return arrival_ ? WaitForArrival(end) : size_; }
  // True once every byte is in.
  bool Complete() const noexcept;
  // The bytes below `end` will not be read again: their memory goes back to
  // the system (whole pages only) and reading them gives zeros. Only a sole
  // forward reader may call this.
  void GiveBack(size_t end) noexcept;

  // Filler: blocks until it may fill past `filled` (a reader needs more, or
  // the forward reader has caught up), and returns up to where it may fill.
  // When no reader is left, it may fill to the end at once; what it fills
  // then is given back as it goes.
  size_t WaitForRoom() const;
  // Filler: the bytes up to `end` are in; readers waiting for them wake.
  void Arrived(size_t end) noexcept;
  // Filler: the remaining bytes will never come; readers that wait for them
  // raise `failure`.
  void Fail(std::exception_ptr failure) noexcept;

  // Every wait for arriving bytes, now and later, raises `reason` (the
  // process was told to quit).
  static void InterruptArrivals(std::exception_ptr reason) noexcept;

 private:
  struct Arrival;
  size_t WaitForArrival(size_t end) const;

  ByteBuffer() = default;
  ~ByteBuffer() override;
  bool Reserve(size_t capacity) noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;  // mmap'd (from kMappedFrom on), else malloc'd
  std::unique_ptr<Arrival> arrival_;
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_BYTE_BUFFER_H_
