#ifndef TARNWICK_RECEIVER_DECOMPRESSION_STREAM_H_
#define TARNWICK_RECEIVER_DECOMPRESSION_STREAM_H_

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "protocol/stream.h"

namespace tarnwick {

// Holds what a zlib-driven stream needs: the source it reads compressed bytes
// from (not owned; it must outlive this stream), the source's position after
// the last refill, the zlib record and the input buffer.
class TCustomZlibStream : public TStream {
 public:
  static constexpr int32_t InflateInputSize = 65536;

  TCustomZlibStream(const TCustomZlibStream&) = delete;
  TCustomZlibStream& operator=(const TCustomZlibStream&) = delete;

 protected:
  // Remembers the source and its current position; the zlib input is empty.
  explicit TCustomZlibStream(TStream& source);
  ~TCustomZlibStream() override = default;

  TStream& source_;
  int64_t source_position_;
  z_stream zlib_{};
  std::unique_ptr<Bytef[]> input_;
};

// Inflates one zlib-wrapped stream read from the source. It can only be read,
// forward; its position is the number of bytes produced so far.
class TDecompressionStream : public TCustomZlibStream {
 public:
  // Raises EDecompressionError "Error" when the inflater cannot be set up.
  explicit TDecompressionStream(TStream& source);
  // Puts the source back right after the compressed bytes used and ends the
  // inflater; the source itself is left alone.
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

 private:
  bool stream_ended_ = false;
};

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_DECOMPRESSION_STREAM_H_
