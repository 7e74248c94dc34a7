#ifndef TARNWICK_RECEIVER_DECOMPRESSION_STREAM_H_
#define TARNWICK_RECEIVER_DECOMPRESSION_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/byte_buffer.h"
#include "protocol/stream.h"
#include "receiver/confirmed_inflater.h"
#include "receiver/inflater.h"
#include "receiver/zlib_scan_thread.h"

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

  // When the source is a plain memory stream, holds on to its bytes as they
  // are now; refills then use them where they lie instead of copying, and
  // later writes to the source (which copy first, as the bytes are held),
  // bytes added to it included, do not reach this stream. Otherwise nothing
  // is held.
  void HoldMemorySource();
  // The bytes held, or null.
  const uint8_t* HeldBytes() const noexcept { return held_data_; }
  int64_t HeldSize() const noexcept { return held_size_; }

  // True when the bytes held are still arriving (see ByteBuffer).
  bool HeldArriving() const noexcept { return held_ && held_->Arriving(); }
  // The buffer the held bytes lie in, from HeldOffset() on.
  const RefPtr<ByteBuffer>& HeldBuffer() const noexcept { return held_; }
  size_t HeldOffset() const noexcept { return held_offset_; }
  // With GiveBackInput, gives the held bytes before source position `at`
  // back, once they are a good many more than were given back last.
  void GiveBackBefore(int64_t at) noexcept;

  // Refills from held bytes stop at the next multiple of InflateInputSize
  // past this source position, so that an inflater that starts partway
  // takes the same input pieces as one that started here.
  int64_t piece_origin_ = 0;

  // Takes up to InflateInputSize next bytes of the source and points `*data`
  // at them; returns their number (0 when the source has run out). Held
  // bytes still arriving are waited for; with GiveBackInput, those before
  // them are given back.
  int32_t Refill(const uint8_t** data);

  // From now on held bytes already inflated are given back as the stream
  // goes, so that the compressed bytes need not stay in memory whole. The
  // stream can then only go forward.
  void GiveBackInput() noexcept { give_back_ = true; }
  bool GivesBackInput() const noexcept { return give_back_; }

  TStream& source_;
  int64_t source_position_;
  InflateBuffers io_;
  int64_t total_out_ = 0;
  std::unique_ptr<uint8_t[]> input_;

 private:
  static constexpr int64_t kGiveBackStep = int64_t{1} << 20;

  RefPtr<ByteBuffer> held_;
  const uint8_t* held_data_ = nullptr;
  size_t held_offset_ = 0;  // of held_data_ in held_
  int64_t held_size_ = 0;
  bool give_back_ = false;
  int64_t given_back_ = 0;  // the source position given back up to
};

// Inflates one zlib-wrapped stream read from the source. It can only be read,
// forward; its position is the number of bytes produced so far.
//
// zlib is the reference: every read returns or raises what it would with
// zlib. Another back end (`kind`) is used only on a memory source, and only
// while a walk through the stream on a second thread (ZlibScanThread)
// confirms, read by read, that the stream is plain up to beyond what the read
// produced, which makes that output zlib's too. When the walk finds a fault,
// or the back end stumbles, zlib takes the stream over from the start of the
// read concerned and goes on alone. On bytes still arriving, the back end is
// given only blocks the walk has found plain (ConfirmedInflater), and zlib
// takes over by resuming at a block boundary, since the bytes before it may
// have been given back; zlib also reads the stream's last block and trailer.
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
  using TCustomZlibStream::GiveBackInput;

  // Always raises EDecompressionError "Invalid stream operation".
  int32_t Write(const void* buffer, int32_t count) override;
  // Offset 0 from the beginning rewinds (the source goes back to position 0);
  // a forward move from the current position or to beyond it from the
  // beginning skips by reading (EReadError "Stream read error" if the output
  // runs out); anything else raises EDecompressionError "Invalid stream
  // operation". Returns the position. A stream that gives its input back
  // cannot rewind.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;

  // True once a read has come up short at the end of the zlib stream. A read
  // that came up short without it means the compressed data were cut off.
  // (A read that the stream's last byte fills does not say: whether zlib has
  // met the end by then depends on where its input refills fall.)
  bool StreamEnded() const noexcept { return end_reported_; }
  // The back end inflating the current stream now: chosen by the first read
  // after creation or a rewind, zlib until then and after a hand-over.
  InflaterKind ActiveInflater() const noexcept { return active_; }

 private:
  // Picks the back end for the stream that starts at the source position.
  void ChooseInflater();
  // Reads with zlib; raises on damage.
  int32_t ReadWithZlib(uint8_t* buffer, int32_t count);
  // Reads with the other back end. True when the bytes produced may be
  // handed out; false when zlib must take over.
  bool ReadAhead(uint8_t* buffer, int32_t count);
  enum class PumpEnd { kDone, kSourceEmpty, kFailed };
  // Runs the active inflater until the output is full or the stream ends
  // (kDone), the source runs out first (kSourceEmpty), or the inflater fails
  // or gets stuck (kFailed).
  PumpEnd Pump();
  // Ends the other back end and its walk, if any, and starts zlib afresh on
  // the stream at `start` in the source.
  void RestartWithZlib(int64_t start);
  // Restarts the stream with zlib and skips its first `position` bytes.
  void HandOverToZlib(int64_t position);
  // Skips the output up to `position`, which zlib has produced before.
  void SkipTo(int64_t position);
  // For a read the confirmed back end cannot make: zlib resumes the stream
  // where it tells and makes it.
  int32_t ResumeWithZlib(uint8_t* buffer, int32_t count);
  // Refills the input when it is empty; false when the source has run out.
  bool TakeInput();

  const InflaterKind requested_;
  InflaterKind active_ = InflaterKind::kZlib;
  bool chosen_ = false;
  bool stream_ended_ = false;  // the inflater has met the end
  bool end_reported_ = false;  // a read has come up short at the end
  int64_t stream_start_ = 0;  // the source position the stream starts at
  std::unique_ptr<Inflater> zlib_;
  std::unique_ptr<Inflater> other_;
  Inflater* inflater_ = nullptr;
  std::unique_ptr<ZlibScanThread> scan_;  // set while the other back end reads
  std::unique_ptr<ConfirmedInflater> confirmed_;  // set while it reads arriving bytes
  std::unique_ptr<Inflater> resumed_;  // zlib resumed partway
};

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_DECOMPRESSION_STREAM_H_
