#ifndef TARNWICK_PROTOCOL_MEMORY_STREAM_H_
#define TARNWICK_PROTOCOL_MEMORY_STREAM_H_

#include <cstddef>
#include <cstdint>

#include "base/arrival.h"
#include "base/byte_buffer.h"
#include "base/byte_range.h"
#include "protocol/stream.h"

namespace tarnwick {

// A growable in-memory stream over a ByteBuffer. It can take over bytes that
// another holder already has (a block body, an array's storage) without
// copying; before it writes into shared bytes it makes a copy of its own.
// Over bytes that are still arriving, reading waits for them; Memory() does
// not, and is for a stream that owns its bytes (it wrote them) only.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;

  int32_t Read(void* buffer, int32_t count) override;
  // Grows the stream as needed; EStreamError "Out of memory while expanding
  // memory stream" when the memory cannot be had.
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(size_); }
  // The same, for holders of a const stream.
  int64_t Size() const noexcept { return static_cast<int64_t>(size_); }

  // New bytes are undefined; the position does not move.
  void SetSize(int64_t size);
  void Clear();

  uint8_t* Memory() noexcept { return buffer_ ? buffer_->Data() + offset_ : nullptr; }
  const uint8_t* Memory() const noexcept { return buffer_ ? buffer_->Data() + offset_ : nullptr; }

  // Makes the stream's content `bytes`, shared with whoever else holds
  // their buffer; position 0.
  void Adopt(ByteRange bytes);
  // The stream's bytes where they lie, shared (empty when it has none).
  ByteRange Range() const { return ByteRange(buffer_, offset_, size_); }
  // The stream's bytes, to be read where they lie (waiting for those still
  // arriving).
  ByteReader Bytes() const { return ByteReader(Range()); }

 private:
  // Ensures the stream owns its buffer alone, at offset 0, with room for
  // `size`; content beyond `size` is dropped.
  void MakeWritable(size_t size);

  RefPtr<ByteBuffer> buffer_;
  size_t offset_ = 0;
  size_t size_ = 0;
  size_t position_ = 0;
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_MEMORY_STREAM_H_
