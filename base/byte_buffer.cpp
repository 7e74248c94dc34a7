#include "base/byte_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/arrival.h"

namespace tarnwick {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t RoundUpToHugePage(size_t size) { return (size + kHugePage - 1) & ~(kHugePage - 1); }

// A mapping of `capacity` bytes (a multiple of kHugePage) that starts on a
// huge-page boundary and asks for huge pages. Filling a fresh buffer of many
// megabytes otherwise costs one page fault per 4 KiB, which for a payload of
// 100 MB takes longer than copying it. Null when the mapping fails.
uint8_t* MapLarge(size_t capacity) {
  const size_t span = capacity + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = aligned + capacity;
  if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
  auto* data = reinterpret_cast<uint8_t*>(aligned);
  // Only a hint: without huge pages the mapping works all the same.
  madvise(data, capacity, MADV_HUGEPAGE);
  return data;
}

}  // namespace

size_t ByteBuffer::WholePagesEnd(size_t from, size_t to) const noexcept {
  // Whole huge pages only, so that the mapping keeps its large pages.
  return mapped_ ? std::min(to, size_) & ~(kHugePage - 1) : from;
}

size_t ByteBuffer::Discard(size_t from, size_t to) noexcept {
  to = WholePagesEnd(from, to);
  if (to <= from) return from;
  madvise(data_ + from, to - from, MADV_DONTNEED);
  return to;
}

size_t ByteBuffer::MoveAhead(size_t from, size_t to, size_t filled) noexcept {
  to = WholePagesEnd(from, to);
  const size_t ahead = RoundUpToHugePage(filled);
  const size_t into = std::max(reused_to_, ahead);
  const size_t end = std::min(RoundUpToHugePage(size_), ahead + kReusedAhead);
  if (to <= from || into >= end) return from;
  const size_t moved = std::min(to - from, end - into);
  // The pages leave their place mapped and empty, as after MADV_DONTNEED.
  // Older kernels refuse the flag; their pages go back instead.
  if (mremap(data_ + from, moved, moved, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, data_ + into) == MAP_FAILED)
    return Discard(from, to);
  reused_to_ = into + moved;
  return from + moved;
}

RefPtr<ByteBuffer> ByteBuffer::Create(size_t size) noexcept {
  RefPtr<ByteBuffer> buffer(new (std::nothrow) ByteBuffer());
  if (!buffer || !buffer->ResizeExact(size)) return nullptr;
  return buffer;
}

ByteBuffer::~ByteBuffer() {
  if (mapped_) {
    munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
}

bool ByteBuffer::Reserve(size_t capacity) noexcept {
  if (capacity <= capacity_) return true;
  if (capacity < kMappedFrom) {
    // Below kMappedFrom the buffer was never mapped, so realloc may move it.
    void* grown = std::realloc(data_, capacity);
    if (!grown) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
    return true;
  }
  if (capacity > SIZE_MAX - 2 * kHugePage) return false;
  const size_t mapped = RoundUpToHugePage(capacity);
  if (mapped_ && mremap(data_, capacity_, mapped, 0) != MAP_FAILED) {
    // Grown in place: the pages already filled stay where they are.
    madvise(data_ + capacity_, mapped - capacity_, MADV_HUGEPAGE);
    capacity_ = mapped;
    return true;
  }
  uint8_t* grown = MapLarge(mapped);
  if (!grown) return false;
  if (size_ > 0) std::memcpy(grown, data_, size_);
  if (mapped_) {
    munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = grown;
  capacity_ = mapped;
  mapped_ = true;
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
