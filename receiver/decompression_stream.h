#ifndef TARNWICK_RECEIVER_DECOMPRESSION_STREAM_H_
#define TARNWICK_RECEIVER_DECOMPRESSION_STREAM_H_

#include <cstdint>
#include <memory>

#include "protocol/byte_buffer.h"
#include "protocol/stream.h"
#include "receiver/inflater.h"

namespace tarnwick {

// Holds what a zlib-driven stream needs: the source it reads compressed bytes
// from (not owned; it must outlive this stream), the source's position after
// the last refill, the input and output positions of the inflater with the
// total produced, and the input buffer.
class TCustomZlibStream : public TStream {
 public:
  static constexpr int32_t InflateInputSize = 65536;

  TCustomZlibStream(const TCustomZlibStream&) = delete;
  TCustomZlibStream& operator=(const TCustomZlibStream&) = delete;

 protected:
  // Remembers the source and its current position; the input is empty.
  explicit TCustomZlibStream(TStream& source);
  ~TCustomZlibStream() override = default;

  // Takes up to InflateInputSize next bytes of the source and points `*data`
  // at them; returns their number (0 when the source has run out). A plain
  // memory stream's bytes are used where they lie instead of being copied;
  // holding its buffer makes the stream copy before it writes, so the bytes
  // taken stay as they were.
  int32_t Refill(const uint8_t** data);

  TStream& source_;
  int64_t source_position_;
  InflateBuffers io_;
  int64_t total_out_ = 0;
  std::unique_ptr<uint8_t[]> input_;
  RefPtr<ByteBuffer> borrowed_;
};

// Inflates one zlib-wrapped stream read from the source. It can only be read,
// forward; its position is the number of bytes produced so far.
//
// zlib is the reference. Another back end (`kind`) inflates a stream only
// after it has inflated that whole stream once to its end without a fault:
// with damaged data the libraries notice the damage at different points, and
// what every read returns or raises must be what zlib gives. Any stream it
// does not take cleanly is left to zlib from the start.
class TDecompressionStream : public TCustomZlibStream {
 public:
  // Raises EDecompressionError "Error" when zlib cannot be set up.
  explicit TDecompressionStream(TStream& source, InflaterKind kind = DefaultInflater());
  // Puts the source back right after the compressed bytes used and ends the
  // inflater; the source itself is left alone. Once the stream has ended
  // that is right after its last byte with every back end; before, it
  // depends on how far the back end has read ahead.
  ~TDecompressionStream() override;

  // Fills `buffer` with up to `count` inflated bytes and returns how many it
  // produced. Fewer than `count` come back when the source has run out or the
  // zlib stream has ended; bytes after the stream's end are ignored. Damaged
  // data and streams that need a preset dictionary raise EDecompressionError
  // "Error".
  int32_t Read(void* buffer, int32_t count) override;
  // Always raises EDecompressionError "Invalid stream operation".
  int32_t Write(const void* buffer, int32_t count) override;
  // Offset 0 from the beginning rewinds (the source goes back to position 0);
  // a forward move from the current position or to beyond it from the
  // beginning skips by reading (EReadError "Stream read error" if the output
  // runs out); anything else raises EDecompressionError "Invalid stream
  // operation". Returns the position.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;

  // True once the inflater has met the end of the zlib stream. A read that
  // came up short without it means the compressed data were cut off.
  bool StreamEnded() const noexcept { return stream_ended_; }
  // The back end inflating the current stream; settled by the first read
  // after creation or a rewind, zlib until then.
  InflaterKind ActiveInflater() const noexcept { return active_; }

 private:
  // Picks the back end for the stream that starts at the source position.
  void ChooseInflater();
  // Inflates the stream at the source position with the other back end to
  // its end, discarding the output, and puts the source back. True when it
  // ends cleanly and its header is one both libraries read alike.
  bool OtherInflaterTakesStream();

  const InflaterKind requested_;
  InflaterKind active_ = InflaterKind::kZlib;
  bool chosen_ = false;
  bool stream_ended_ = false;
  std::unique_ptr<Inflater> zlib_;
  std::unique_ptr<Inflater> other_;
  Inflater* inflater_ = nullptr;
};

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_DECOMPRESSION_STREAM_H_
