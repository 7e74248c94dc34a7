#include "protocol/byte_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/mutex.h"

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

// Every arriving buffer shares one lock and one wake-up: at most a few are
// in flight at a time, and interrupting all waits then takes one notify.
struct Arrivals {
  Mutex mutex;
  CondVar changed;
  std::exception_ptr interrupt GUARDED_BY(mutex);
};
// Never destroyed: the thread that watches for quit signals may outlive main.
Arrivals& AllArrivals() {
  static auto* shared = new Arrivals;
  return *shared;
}

// A filler with no room left looks this often whether its readers are gone.
constexpr std::chrono::milliseconds kRoomRecheck{100};

}  // namespace

struct ByteBuffer::Arrival {
  // Stored under the shared mutex, so a waiter cannot miss a change; read
  // without it on the fast paths.
  std::atomic<size_t> filled{0};
  size_t needed GUARDED_BY(AllArrivals().mutex) = 0;      // the furthest any reader has asked for or passed
  size_t given_back GUARDED_BY(AllArrivals().mutex) = 0;  // memory below this went back to the system
  std::exception_ptr failure GUARDED_BY(AllArrivals().mutex);
};

RefPtr<ByteBuffer> ByteBuffer::CreateArriving(size_t size, size_t filled) noexcept {
  RefPtr<ByteBuffer> buffer = Create(size);
  if (!buffer) return nullptr;
  buffer->arrival_.reset(new (std::nothrow) Arrival);
  if (!buffer->arrival_) return nullptr;
  buffer->arrival_->filled.store(std::min(filled, size), std::memory_order_relaxed);
  return buffer;
}

size_t ByteBuffer::WaitForArrival(size_t end) const {
  Arrival& a = *arrival_;
  end = std::min(end, size_);
  size_t in = a.filled.load(std::memory_order_acquire);
  if (in >= end) return in;
  MutexLock lock(AllArrivals().mutex);
  if (a.needed < end) {
    a.needed = end;
    AllArrivals().changed.NotifyAll();  // the filler may be held back short of it
  }
  for (;;) {
    in = a.filled.load(std::memory_order_acquire);
    if (in >= end) return in;
    if (a.failure) std::rethrow_exception(a.failure);
    if (AllArrivals().interrupt) std::rethrow_exception(AllArrivals().interrupt);
    AllArrivals().changed.Wait(AllArrivals().mutex);
  }
}

bool ByteBuffer::Complete() const noexcept {
  return !arrival_ || arrival_->filled.load(std::memory_order_acquire) >= size_;
}

void ByteBuffer::GiveBack(size_t end) noexcept {
  if (!arrival_) return;
  Arrival& a = *arrival_;
  size_t from, to;
  {
    MutexLock lock(AllArrivals().mutex);
    end = std::min(end, a.filled.load(std::memory_order_relaxed));
    if (a.needed < end) {
      a.needed = end;
      AllArrivals().changed.NotifyAll();
    }
    // Whole huge pages only, so that the mapping keeps its large pages.
    from = a.given_back;
    to = mapped_ ? end & ~(kHugePage - 1) : from;
    if (to <= from) return;
    a.given_back = to;
  }
  madvise(data_ + from, to - from, MADV_DONTNEED);
}

size_t ByteBuffer::WaitForRoom() const {
  Arrival& a = *arrival_;
  MutexLock lock(AllArrivals().mutex);
  for (;;) {
    if (a.failure) std::rethrow_exception(a.failure);
    const size_t in = a.filled.load(std::memory_order_relaxed);
    // The filler's own reference is the last one: nobody reads any more.
    if (RefCount() <= 1) return size_;
    const size_t allowed = std::min(size_, a.needed + std::min(kArrivalWindow, size_));
    if (allowed > in) return allowed;
    AllArrivals().changed.WaitUntil(AllArrivals().mutex, std::chrono::steady_clock::now() + kRoomRecheck);
  }
}

void ByteBuffer::Arrived(size_t end) noexcept {
  Arrival& a = *arrival_;
  {
    MutexLock lock(AllArrivals().mutex);
    a.filled.store(std::min(end, size_), std::memory_order_release);
  }
  AllArrivals().changed.NotifyAll();
  // Bytes nobody will read need no memory.
  if (RefCount() <= 1) GiveBack(end);
}

void ByteBuffer::Fail(std::exception_ptr failure) noexcept {
  if (!arrival_) return;
  {
    MutexLock lock(AllArrivals().mutex);
    if (!arrival_->failure) arrival_->failure = std::move(failure);
  }
  AllArrivals().changed.NotifyAll();
}

void ByteBuffer::InterruptArrivals(std::exception_ptr reason) noexcept {
  {
    MutexLock lock(AllArrivals().mutex);
    if (!AllArrivals().interrupt) AllArrivals().interrupt = std::move(reason);
  }
  AllArrivals().changed.NotifyAll();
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
