#include "server/sharing_block.h"

#include <climits>
#include <utility>

namespace tarnwick {

SharingBlock::SharingBlock(RefPtr<IDataBlock> inner, Finder finder)
    : inner_(std::move(inner)), finder_(std::move(finder)) {}

void SharingBlock::Send(const RefPtr<IDataBlock>& block, TSocketTransport& transport) {
  auto* sharing = dynamic_cast<SharingBlock*>(block.get());
  if (sharing && sharing->tail_size_ > 0)
    transport.WriteBlockWithTail(sharing->inner_, sharing->TailData(), sharing->tail_size_);
  else
    transport.WriteBlock(block);
}

void SharingBlock::DropTail() {
  tail_.reset();
  tail_offset_ = 0;
  tail_size_ = 0;
}

void SharingBlock::Flatten() {
  if (!tail_) return;
  RefPtr<ByteBuffer> tail = std::move(tail_);
  const size_t offset = tail_offset_;
  const int32_t size = tail_size_;
  DropTail();
  inner_->WriteData(tail->Data() + offset, size);
}

uint8_t* SharingBlock::RawMemory() {
  Flatten();
  appending_ = false;  // the caller may write anywhere through it
  return inner_->RawMemory();
}

int32_t SharingBlock::BodySize() const { return inner_->BodySize() + tail_size_; }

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
  appending_ = true;
}

int32_t SharingBlock::WriteData(const void* source, int32_t count) {
  if (count <= 0) return 0;
  Flatten();  // the shared run must stay last
  const auto* bytes = static_cast<const uint8_t*>(source);
  if (appending_ && count >= kShareFrom && finder_ && count <= INT32_MAX - inner_->BodySize()) {
    size_t offset = 0;
    if (RefPtr<ByteBuffer> buffer = finder_(bytes, static_cast<size_t>(count), &offset)) {
      tail_ = std::move(buffer);
      tail_offset_ = offset;
      tail_size_ = count;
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

int32_t SharingBlock::ReadRemaining() const { return inner_->ReadRemaining() + tail_size_; }

RefPtr<ByteBuffer> SharingBlock::ShareBody(int32_t count, size_t* offset) {
  Flatten();
  return inner_->ShareBody(count, offset);
}

}  // namespace tarnwick
