/*
 * Reads, writes and resizes one window of bytes, given by a buffer, an offset and a size, with a
 * position for the next transfer. Taking over outside bytes copies nothing; Write and SetSize
 * first go through MakeWritable, which swaps a shared or offset buffer for a private copy. Read
 * waits for bytes still arriving, while Write stores through Memory() after that swap.
 */
#include "protocol/memory_stream.h"

#include <algorithm>
#include <cstring>

#include "protocol/exceptions.h"

namespace tarnwick {

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  size_t n = std::min(static_cast<size_t>(count), size_ - position_);
  std::memcpy(buffer, Bytes().At(position_, n), n);
  position_ += n;
  return static_cast<int32_t>(n);
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  size_t end = position_ + static_cast<size_t>(count);
  // The larger value keeps the tail: writing 5 bytes at position 10 of 100 shared ones passes 100,
  // where 15 would cut the copy to 15.
  MakeWritable(std::max(end, size_));
  if (end > size_) {
    if (!buffer_->Resize(end)) ThrowStreamOutOfMemory();
    size_ = end;
  }
  std::memcpy(Memory() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = origin == SeekOrigin::soBeginning ? 0
                 : origin == SeekOrigin::soCurrent ? static_cast<int64_t>(position_)
                                                   : static_cast<int64_t>(size_);
  int64_t target = base + offset;
  // A target before the start becomes 0; one past the end stands, and Read then returns 0.
  position_ = target < 0 ? 0 : static_cast<size_t>(target);
  return static_cast<int64_t>(position_);
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) size = 0;
  MakeWritable(static_cast<size_t>(size));
  if (!buffer_->Resize(static_cast<size_t>(size))) ThrowStreamOutOfMemory();
  size_ = static_cast<size_t>(size);
}

void TMemoryStream::Clear() {
  buffer_.reset();
  offset_ = size_ = position_ = 0;
}

void TMemoryStream::Adopt(ByteRange bytes) {
  buffer_ = bytes.Buffer();
  offset_ = bytes.Offset();
  size_ = bytes.Size();
  position_ = 0;
}

void TMemoryStream::MakeWritable(size_t size) {
  // Resize counts from the buffer's start, so a window at a nonzero offset is copied even when
  // nobody shares it.
  if (buffer_ && !buffer_->Shared() && offset_ == 0) return;
  // Only the bytes that stay are copied: cutting a shared stream short is cheap.
  size_t keep = std::min(size, size_);
  const uint8_t* kept = keep > 0 ? Bytes().At(0, keep) : nullptr;
  RefPtr<ByteBuffer> own = ByteBuffer::Create(size);
  if (!own) ThrowStreamOutOfMemory();
  if (keep > 0) std::memcpy(own->Data(), kept, keep);
  own->ResizeExact(keep);
  buffer_ = std::move(own);
  offset_ = 0;
  size_ = keep;
}

}  // namespace tarnwick
