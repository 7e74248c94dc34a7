/*
 * Lets readers use the front of a buffer while one filler is still writing the rest. Two marks
 * carry the traffic: Arrived() raises filled_ and wakes readers blocked in WaitFor(), while a
 * blocked reader or Passed() raises needed_ and wakes the filler blocked in WaitForRoom().
 * Passed() also returns memory behind the readers, keeping some for the filler to move ahead of
 * itself. Both sides sleep on one condition variable, so a wake notifies all and each waiter tests
 * its own condition again.
 */
#include "base/arrival.h"

#include <algorithm>
#include <utility>

#include "base/exception.h"

namespace tarnwick {

Arrival::Arrival(size_t size, size_t filled, RefPtr<Cancellation> cancel)
    : size_(size), cancel_(std::move(cancel)), filled_(std::min(filled, size)) {}

RefPtr<ByteBuffer> Arrival::CreateBuffer(size_t size, size_t filled, RefPtr<Cancellation> cancel,
                                         ArrivalFiller* filler) {
  RefPtr<ByteBuffer> buffer = ByteBuffer::Create(size);
  if (!buffer) return nullptr;
  buffer->arrival_ = RefPtr<Arrival>(new (std::nothrow) Arrival(size, filled, std::move(cancel)));
  if (!buffer->arrival_) return nullptr;
  *filler = ArrivalFiller();
  // With the returned reference this makes two, so a count of 1 later means that only the filler
  // still holds the buffer.
  filler->buffer_ = buffer;
  filler->filled_ = std::min(filled, size);
  return buffer;
}

bool Arrival::Complete() const noexcept { return filled_.load(std::memory_order_acquire) >= size_; }

size_t Arrival::WaitFor(size_t end) {
  end = std::min(end, size_);
  size_t in = filled_.load(std::memory_order_acquire);
  // This way out leaves needed_ alone, so a reader that finds its bytes already in moves the
  // filler's window only through Passed().
  if (in >= end) return in;
  Cancellation::Wake wake(cancel_, [this](const std::exception_ptr&) {
    // Taking the lock keeps the notify from falling between a waiter's cancel test and its sleep,
    // where it would be lost.
    MutexLock lock(mutex_);
    changed_.NotifyAll();
  });
  MutexLock lock(mutex_);
  if (needed_ < end) {
    needed_ = end;
    changed_.NotifyAll();  // the filler may be held back short of it
  }
  for (;;) {
    in = filled_.load(std::memory_order_acquire);
    // Tested before failure and cancel, so bytes that did arrive are still handed out afterwards.
    if (in >= end) return in;
    if (failure_) std::rethrow_exception(failure_);
    if (cancel_) cancel_->ThrowIfCancelled();
    changed_.Wait(mutex_);
  }
}

void Arrival::Passed(ByteBuffer& bytes, size_t end) noexcept {
  MutexLock lock(mutex_);
  end = std::min(end, filled_.load(std::memory_order_relaxed));
  if (needed_ < end) {
    needed_ = end;
    changed_.NotifyAll();
  }
  passed_ = std::max(passed_, end);
  // Passed pages wait for the filler's next turn, up to kReusedAhead of
  // them; the rest go back at once.
  if (passed_ - given_back_ > ByteBuffer::kReusedAhead)
    given_back_ = bytes.Discard(given_back_, passed_ - ByteBuffer::kReusedAhead);
}

size_t Arrival::WaitForRoom(ByteBuffer& bytes, size_t in, std::chrono::steady_clock::time_point deadline) {
  Cancellation::Wake wake(cancel_, [this](const std::exception_ptr&) {
    MutexLock lock(mutex_);
    changed_.NotifyAll();
  });
  MutexLock lock(mutex_);
  // Between its writes, the filler may move pages into its own path.
  if (passed_ > given_back_) given_back_ = bytes.MoveAhead(given_back_, passed_, in);
  for (;;) {
    if (cancel_) cancel_->ThrowIfCancelled();
    // The filler's own reference is the last one: nobody reads any more.
    if (bytes.RefCount() <= 1) return size_;
    // A 40 MiB buffer with needed_ at 10 MiB may fill to 26 MiB; at 30 MiB the sum of 46 is cut to
    // 40.
    const size_t allowed = std::min(size_, needed_ + std::min(kWindow, size_));
    if (allowed > in) return allowed;
    if (!changed_.WaitUntil(mutex_, deadline)) return in;
  }
}

void Arrival::Arrived(ByteBuffer& bytes, size_t end) noexcept {
  {
    MutexLock lock(mutex_);
    filled_.store(std::min(end, size_), std::memory_order_release);
  }
  changed_.NotifyAll();
  // Bytes nobody will read need no memory.
  if (bytes.RefCount() <= 1) Passed(bytes, end);
}

void Arrival::Fail(std::exception_ptr failure) noexcept {
  {
    MutexLock lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
  }
  changed_.NotifyAll();
}

// ---- ByteReader ----

bool ByteReader::Arriving() const noexcept {
  const RefPtr<ByteBuffer>& buffer = range_.Buffer();
  return buffer && buffer->arrival_ && !buffer->arrival_->Complete();
}

size_t ByteReader::WaitFor(size_t end) const {
  const RefPtr<ByteBuffer>& buffer = range_.Buffer();
  end = std::min(end, range_.Size());
  if (!buffer || !buffer->arrival_) return range_.Size();
  const size_t in = buffer->arrival_->WaitFor(range_.Offset() + end);
  // Turns a count from the buffer's front into one from the range's: for 50 bytes at offset 100,
  // 120 in gives 20 and 200 in gives 50.
  return std::min(in - std::min(in, range_.Offset()), range_.Size());
}

const uint8_t* ByteReader::At(size_t at, size_t n) const {
  WaitFor(at + n);
  return Covered(at);
}

const uint8_t* ByteReader::Read(size_t n) {
  const uint8_t* bytes = At(position_, n);
  position_ += n;
  return bytes;
}

// The mark counts from the buffer's front, so this gives up the bytes ahead of the range as well.
void ByteReader::GiveBackBefore(size_t at) noexcept {
  const RefPtr<ByteBuffer>& buffer = range_.Buffer();
  if (buffer && buffer->arrival_) buffer->arrival_->Passed(*buffer, range_.Offset() + std::min(at, range_.Size()));
}

void ByteReader::ReadToEnd() {
  const RefPtr<ByteBuffer>& buffer = range_.Buffer();
  if (!buffer || !buffer->arrival_) return;
  Arrival& arrival = *buffer->arrival_;
  constexpr size_t kPiece = size_t{1} << 20;
  for (size_t in = 0; in < arrival.size_;) {
    in = arrival.WaitFor(in + kPiece);
    arrival.Passed(*buffer, in);
  }
}

// ---- ArrivalFiller ----

ArrivalFiller::~ArrivalFiller() {
  if (buffer_ && !Done()) Fail(std::make_exception_ptr(Exception("Transfer ended before its bytes")));
}

ArrivalFiller::ArrivalFiller(ArrivalFiller&& other) noexcept
    : buffer_(std::move(other.buffer_)), filled_(std::exchange(other.filled_, 0)) {}

ArrivalFiller& ArrivalFiller::operator=(ArrivalFiller&& other) noexcept {
  if (this != &other) {
    if (buffer_ && !Done()) Fail(std::make_exception_ptr(Exception("Transfer ended before its bytes")));
    buffer_ = std::move(other.buffer_);
    filled_ = std::exchange(other.filled_, 0);
  }
  return *this;
}

size_t ArrivalFiller::WaitForRoom(std::chrono::steady_clock::time_point deadline) {
  return buffer_->arrival_->WaitForRoom(*buffer_, filled_, deadline);
}

void ArrivalFiller::Arrived(size_t n) noexcept {
  filled_ = std::min(filled_ + n, buffer_->Size());
  buffer_->arrival_->Arrived(*buffer_, filled_);
}

void ArrivalFiller::Fail(std::exception_ptr failure) noexcept {
  if (!buffer_) return;
  buffer_->arrival_->Fail(std::move(failure));
  buffer_ = nullptr;
  filled_ = 0;
}

// Tells the readers nothing, so it is for after Done(): earlier, a waiting reader would get
// neither bytes nor a failure.
void ArrivalFiller::Finish() noexcept {
  buffer_ = nullptr;
  filled_ = 0;
}

}  // namespace tarnwick
