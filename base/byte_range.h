#ifndef TARNWICK_BASE_BYTE_RANGE_H_
#define TARNWICK_BASE_BYTE_RANGE_H_

#include <cassert>
#include <cstddef>
#include <utility>

#include "base/byte_buffer.h"
#include "base/ref_counted.h"

namespace tarnwick {

// These bytes of that buffer: `size` bytes from `offset` of a counted
// buffer, holding the buffer. It is how bytes change hands without being
// copied (a block body to an array, an array's storage to a stream, a
// stream to an inflater). The bytes may still be arriving; they are read
// through a ByteReader (base/arrival.h), which waits for them.
class ByteRange {
 public:
  ByteRange() = default;
  // `offset + size` must not pass the buffer's size.
  ByteRange(RefPtr<ByteBuffer> buffer, size_t offset, size_t size)
      : buffer_(std::move(buffer)), offset_(offset), size_(size) {}
  // All the bytes of `buffer`.
  explicit ByteRange(RefPtr<ByteBuffer> buffer)
      : buffer_(std::move(buffer)), offset_(0), size_(buffer_ ? buffer_->Size() : 0) {}
  ByteRange(const ByteRange&) = default;
  ByteRange& operator=(const ByteRange&) = default;
  // A range moved from is empty, its size included.
  ByteRange(ByteRange&& other) noexcept
      : buffer_(std::move(other.buffer_)),
        offset_(std::exchange(other.offset_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  ByteRange& operator=(ByteRange&& other) noexcept {
    buffer_ = std::move(other.buffer_);
    offset_ = std::exchange(other.offset_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // Whether the range holds a buffer; a range of no bytes may hold one.
  bool HasBuffer() const noexcept { return buffer_ != nullptr; }
  const RefPtr<ByteBuffer>& Buffer() const noexcept { return buffer_; }
  size_t Offset() const noexcept { return offset_; }
  size_t Size() const noexcept { return size_; }
  // False for a range that reaches past the end of its buffer: the bytes
  // from `offset` are fewer than `size`.
  bool FitsBuffer() const noexcept {
    return buffer_ && offset_ <= buffer_->Size() && buffer_->Size() - offset_ >= size_;
  }

  // The part [at, at + n); `at + n` within the size.
  ByteRange Part(size_t at, size_t n) const {
    assert(at <= size_ && n <= size_ - at);
    return ByteRange(buffer_, offset_ + at, n);
  }

 private:
  RefPtr<ByteBuffer> buffer_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

}  // namespace tarnwick

#endif  // TARNWICK_BASE_BYTE_RANGE_H_
