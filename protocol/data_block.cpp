/*
 * Keeps a whole block, header and body, in one memory stream. The read and write cursors are
 * offsets from the block's start, so the body begins at 8. The body size is derived from the
 * stream's size, and the header's copy of it is refreshed when RawMemory or RawStream hands out
 * the bytes.
 */
#include "protocol/data_block.h"

#include <algorithm>
#include <cstring>

#include "protocol/exceptions.h"

namespace tarnwick {

TDataBlock::TDataBlock() {
  block_stream_.SetSize(BlockHeaderSize);
  // Gives the signature a known value, 0, until WriteSignature sets one.
  std::memset(block_stream_.Memory(), 0, BlockHeaderSize);
  Reset();
}

TDataBlock::TDataBlock(RefPtr<ByteBuffer> bytes) { block_stream_.Adopt(ByteRange(std::move(bytes))); }

RefPtr<IDataBlock> NewArrivingDataBlock(int32_t signature, int32_t body_size, RefPtr<Cancellation> cancel,
                                        ArrivalFiller* filler) {
  // Widened before adding, since a body size near the int32_t limit plus 8 would overflow.
  const size_t size = static_cast<size_t>(body_size) + BlockHeaderSize;
  RefPtr<ByteBuffer> buffer = Arrival::CreateBuffer(size, BlockHeaderSize, std::move(cancel), filler);
  if (!buffer) return nullptr;
  BlockHeader{signature, body_size}.Encode(buffer->Data());
  return RefPtr<IDataBlock>(new TDataBlock(std::move(buffer)));
}

// Encode writes both fields, so the signature is read back and stored unchanged beside the current
// size.
void TDataBlock::WriteSizeField() { BlockHeader{ReadSignature(), BodySize()}.Encode(block_stream_.Memory()); }

uint8_t* TDataBlock::RawMemory() {
  WriteSizeField();
  return block_stream_.Memory();
}

int32_t TDataBlock::BodySize() const { return static_cast<int32_t>(block_stream_.Size()) - BlockHeaderSize; }

void TDataBlock::SetBodySize(int32_t n) { block_stream_.SetSize(static_cast<int64_t>(n) + BlockHeaderSize); }

TMemoryStream& TDataBlock::RawStream() {
  WriteSizeField();
  block_stream_.SetPosition(0);
  return block_stream_;
}

int32_t TDataBlock::ReadSignature() const { return LoadLittleEndian32(block_stream_.Memory()); }

void TDataBlock::WriteSignature(int32_t signature) {
  BlockHeader{signature, BodySize()}.Encode(block_stream_.Memory());
}

void TDataBlock::Reset() {
  block_stream_.SetSize(BlockHeaderSize);
  read_cursor_ = write_cursor_ = BlockHeaderSize;
}

int32_t TDataBlock::WriteData(const void* source, int32_t count) {
  if (count <= 0) return 0;
  // The stream has a single position, which ReadData and RawStream move as well, so it is set from
  // the block's own cursor each time.
  block_stream_.SetPosition(write_cursor_);
  int32_t written = block_stream_.Write(source, count);
  write_cursor_ += written;
  return written;
}

int32_t TDataBlock::ReadData(void* destination, int32_t count) {
  if (count <= 0) return 0;
  int64_t available = block_stream_.Size() - read_cursor_;
  // With 20 bytes in the stream, the cursor at 14 and `count` 10, 6 are read. A cursor beyond the
  // end, possible after SetBodySize shrinks the block, gives 0.
  int32_t n = static_cast<int32_t>(std::clamp<int64_t>(available, 0, count));
  block_stream_.SetPosition(read_cursor_);
  n = block_stream_.Read(destination, n);
  read_cursor_ += n;
  return n;
}

int32_t TDataBlock::ReadRemaining() const {
  return static_cast<int32_t>(std::max<int64_t>(0, block_stream_.Size() - read_cursor_));
}

ByteRange TDataBlock::ShareBody(int32_t count) {
  ByteRange body = block_stream_.Range();
  // A refusal leaves the cursor where it was, so the bytes can still be taken with ReadData.
  if (count < 0 || count > ReadRemaining() || !body.HasBuffer()) return ByteRange();
  const size_t at = static_cast<size_t>(read_cursor_);
  read_cursor_ += count;
  return body.Part(at, static_cast<size_t>(count));
}

ByteReader TDataBlock::StillArriving() const {
  ByteReader bytes = block_stream_.Bytes();
  return bytes.Arriving() ? bytes : ByteReader();
}

int32_t TDataBlock::LoadPacket(const void* buffer, int32_t length, bool check_length) {
  if (length < BlockHeaderSize) throw Exception("Invalid data packet");
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // With all 8 bytes given, Parse either returns a header or raises, so the dereference holds. The
  // block is changed only after these checks, and a refused packet leaves it as it was.
  const BlockHeader header = *BlockHeader::Parse(bytes, BlockHeaderSize, BlockHeader::kAnySize);
  const int32_t body = length - BlockHeaderSize;
  if (check_length && header.body_size != body) throw Exception("Invalid data packet");
  WriteSignature(header.signature);
  SetBodySize(body);
  // WriteData starts at write_cursor_, which is 8 on a new or Reset block. A `length` of 20 then
  // fills bytes 8 to 19.
  if (body > 0) WriteData(bytes + BlockHeaderSize, body);
  // The announced size, which may differ from the bytes loaded when `check_length` is false.
  return header.body_size;
}

}  // namespace tarnwick
