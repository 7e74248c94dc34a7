#ifndef TARNWICK_PROTOCOL_DATA_BLOCK_H_
#define TARNWICK_PROTOCOL_DATA_BLOCK_H_

#include <cstdint>

#include "base/arrival.h"
#include "base/byte_range.h"
#include "base/ref_counted.h"
#include "protocol/block_header.h"
#include "protocol/memory_stream.h"

namespace tarnwick {

// The unit of transfer: an 8-byte header (signature, body size; little-endian)
// and a body, with independent read and write cursors. Used by one thread at
// a time; only its reference count is shared.
class IDataBlock : public RefCounted {
 public:
  virtual int32_t ReservedBytes() const = 0;  // always 8
  // Address of byte 0; first writes the body size field.
  virtual uint8_t* RawMemory() = 0;
  virtual int32_t BodySize() const = 0;
  // Stream size := n + 8; cursors stay; new bytes undefined until written.
  virtual void SetBodySize(int32_t n) = 0;
  // The whole block; first writes the size field and rewinds the stream.
  virtual TMemoryStream& RawStream() = 0;
  virtual int32_t ReadSignature() const = 0;
  virtual void WriteSignature(int32_t signature) = 0;
  // Empty body, both cursors at 8; the signature field stays.
  virtual void Reset() = 0;
  virtual int32_t WriteData(const void* source, int32_t count) = 0;
  // Copies up to `count` bytes; a short copy is no failure. Waits for body
  // bytes that are still arriving.
  virtual int32_t ReadData(void* destination, int32_t count) = 0;
  // Fills the block from a received packet, header checked as one read
  // from a peer is; returns the size field read.
  virtual int32_t LoadPacket(const void* buffer, int32_t length, bool check_length) = 0;

  // Body bytes not yet read (what a decoder may still ask for).
  virtual int32_t ReadRemaining() const = 0;

  // Hands out the next `count` body bytes without copying them, and the
  // read cursor moves past them. The block copies its bytes before its body
  // next changes (SetBodySize, WriteData, Reset, LoadPacket), so what was
  // handed out stays as it is; the body must not be written through
  // RawMemory meanwhile. Empty, and nothing moves, when fewer than `count`
  // bytes remain or the block cannot share.
  virtual ByteRange ShareBody(int32_t count) {
    (void)count;
    return ByteRange();
  }

  // The block's bytes while its body is still arriving; empty once they are
  // all in, or when the block never arrived in pieces.
  virtual ByteReader StillArriving() const { return ByteReader(); }
};

class TDataBlock : public IDataBlock {
 public:
  TDataBlock();
  // A received block over `bytes` (header and body), whose body may still
  // be arriving: reading it waits for its bytes, and raises the failure
  // that ended their arrival.
  explicit TDataBlock(RefPtr<ByteBuffer> bytes);

  int32_t ReservedBytes() const override { return BlockHeaderSize; }
  uint8_t* RawMemory() override;
  int32_t BodySize() const override;
  void SetBodySize(int32_t n) override;
  TMemoryStream& RawStream() override;
  int32_t ReadSignature() const override;
  void WriteSignature(int32_t signature) override;
  void Reset() override;
  int32_t WriteData(const void* source, int32_t count) override;
  int32_t ReadData(void* destination, int32_t count) override;
  int32_t LoadPacket(const void* buffer, int32_t length, bool check_length) override;
  int32_t ReadRemaining() const override;
  ByteRange ShareBody(int32_t count) override;
  ByteReader StillArriving() const override;

 private:
  void WriteSizeField();

  TMemoryStream block_stream_;
  int32_t read_cursor_ = BlockHeaderSize;
  int32_t write_cursor_ = BlockHeaderSize;
};

inline RefPtr<IDataBlock> NewDataBlock() { return RefPtr<IDataBlock>(new TDataBlock()); }

// A received block with `signature` whose `body_size` body bytes are still
// to arrive; `*filler` puts them in (after the 8 header bytes, which are in).
// `cancel` ends the waits for them. Null when the memory cannot be had.
RefPtr<IDataBlock> NewArrivingDataBlock(int32_t signature, int32_t body_size, RefPtr<Cancellation> cancel,
                                        ArrivalFiller* filler);

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_DATA_BLOCK_H_
