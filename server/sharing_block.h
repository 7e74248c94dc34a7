#ifndef TARNWICK_SERVER_SHARING_BLOCK_H_
#define TARNWICK_SERVER_SHARING_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/byte_range.h"
#include "protocol/data_block.h"

namespace tarnwick {

// A data block that a reply is written into, where a long run of bytes that
// already lies in a counted buffer (the cached payload) is kept as a
// reference instead of being copied: replies in flight then cost no more
// than the cache, however many readers are slow. Such a run can only end
// the body; writing after it, or anything that wants the body in one piece
// (RawMemory, RawStream, reading), copies it in first.
class SharingBlock : public IDataBlock {
 public:
  // The `count` bytes at `bytes` as a range of the counted buffer that holds
  // them; empty when none does.
  using Finder = std::function<ByteRange(const uint8_t* bytes, size_t count)>;
  // Shorter runs are copied; a reference is not worth it.
  static constexpr int32_t kShareFrom = 64 << 10;

  SharingBlock(RefPtr<IDataBlock> inner, Finder finder);

  // The block without its shared run, and the run (size 0 when none).
  const RefPtr<IDataBlock>& Fields() const { return inner_; }
  const uint8_t* TailData() const { return tail_.HasBuffer() ? tail_.Buffer()->Data() + tail_.Offset() : nullptr; }
  int32_t TailSize() const { return static_cast<int32_t>(tail_.Size()); }

  int32_t ReservedBytes() const override { return inner_->ReservedBytes(); }
  uint8_t* RawMemory() override;
  int32_t BodySize() const override;
  void SetBodySize(int32_t n) override;
  TMemoryStream& RawStream() override;
  int32_t ReadSignature() const override { return inner_->ReadSignature(); }
  void WriteSignature(int32_t signature) override { inner_->WriteSignature(signature); }
  void Reset() override;
  int32_t WriteData(const void* source, int32_t count) override;
  int32_t ReadData(void* destination, int32_t count) override;
  int32_t LoadPacket(const void* buffer, int32_t length, bool check_length) override;
  int32_t ReadRemaining() const override;
  ByteRange ShareBody(int32_t count) override;

 private:
  // Copies the shared run into the block.
  void Flatten();
  void DropTail();

  RefPtr<IDataBlock> inner_;
  Finder finder_;
  ByteRange tail_;  // the shared run; its size fits an int32_t
  // Since Reset every write has gone to the end of the body, so a run kept
  // aside sits exactly where it would have been copied.
  bool appending_ = false;
};

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_SHARING_BLOCK_H_
