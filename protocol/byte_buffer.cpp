#include "protocol/byte_buffer.h"

#include <cstdlib>

namespace tarnwick {

RefPtr<ByteBuffer> ByteBuffer::Create(size_t size) noexcept {
  RefPtr<ByteBuffer> buffer(new (std::nothrow) ByteBuffer());
  if (!buffer || !buffer->ResizeExact(size)) return nullptr;
  return buffer;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

bool ByteBuffer::Reserve(size_t capacity) noexcept {
  if (capacity <= capacity_) return true;
  void* grown = std::realloc(data_, capacity);
  if (!grown) return false;
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = capacity;
  return true;
}

bool ByteBuffer::Resize(size_t size) noexcept {
  if (size > capacity_) {
    size_t wanted = capacity_ + capacity_ / 2;
    if (wanted < size) wanted = size;
    if (!Reserve(wanted) && !Reserve(size)) return false;
  }
  size_ = size;
  return true;
}

bool ByteBuffer::ResizeExact(size_t size) noexcept {
  if (!Reserve(size)) return false;
  size_ = size;
  return true;
}

}  // namespace tarnwick
