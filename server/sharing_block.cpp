/*
 * Passes calls on to an inner block while a long run at the end of the body may stay outside it as
 * a reference, which the methods count in, copy in or drop as the call requires.
 */
#include "server/sharing_block.h"

#include <climits>
#include <utility>

namespace tarnwick {

SharingBlock::SharingBlock(RefPtr<IDataBlock> inner, Finder finder)
    : inner_(std::move(inner)), finder_(std::move(finder)) {}

void SharingBlock::DropTail() { tail_ = ByteRange(); }

void SharingBlock::Flatten() {
  if (!tail_.HasBuffer()) return;
  // Emptying tail_ first keeps BodySize from counting the run twice once it is copied; the local
  // range holds the buffer until then.
  const ByteRange tail = std::exchange(tail_, ByteRange());
  inner_->WriteData(tail.Buffer()->Data() + tail.Offset(), static_cast<int32_t>(tail.Size()));
}

uint8_t* SharingBlock::RawMemory() {
  Flatten();
  appending_ = false;  // the caller may write anywhere through it
  return inner_->RawMemory();
}

int32_t SharingBlock::BodySize() const { return inner_->BodySize() + TailSize(); }

void SharingBlock::SetBodySize(int32_t n) {
  Flatten();
  appending_ = false;
  inner_->SetBodySize(n);
}

TMemoryStream& SharingBlock::RawStream() {
  Flatten();
  appending_ = false;
  return inner_->RawStream();
}

void SharingBlock::Reset() {
  DropTail();
  inner_->Reset();
  // Sharing starts only here: a new or freshly loaded block copies its writes until it is reset.
  appending_ = true;
}

int32_t SharingBlock::WriteData(const void* source, int32_t count) {
  if (count <= 0) return 0;
  Flatten();  // the shared run must stay last
  const auto* bytes = static_cast<const uint8_t*>(source);
  // Subtracting avoids overflow in the test itself, and keeps body plus run within int32_t for
  // BodySize.
  if (appending_ && count >= kShareFrom && finder_ && count <= INT32_MAX - inner_->BodySize()) {
    if (ByteRange run = finder_(bytes, static_cast<size_t>(count)); run.HasBuffer()) {
      // After 100 copied bytes, a shared run of 70000 leaves the inner block at 100 while BodySize
      // gives 70100.
      tail_ = std::move(run);
      return count;
    }
  }
  return inner_->WriteData(source, count);
}

int32_t SharingBlock::ReadData(void* destination, int32_t count) {
  Flatten();
  return inner_->ReadData(destination, count);
}

int32_t SharingBlock::LoadPacket(const void* buffer, int32_t length, bool check_length) {
  DropTail();
  appending_ = false;
  return inner_->LoadPacket(buffer, length, check_length);
}

int32_t SharingBlock::ReadRemaining() const { return inner_->ReadRemaining() + TailSize(); }

ByteRange SharingBlock::ShareBody(int32_t count) {
  Flatten();
  return inner_->ShareBody(count);
}

}  // namespace tarnwick
