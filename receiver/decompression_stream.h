#ifndef TARNWICK_RECEIVER_DECOMPRESSION_STREAM_H_
#define TARNWICK_RECEIVER_DECOMPRESSION_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/arrival.h"
#include "base/byte_range.h"
#include "protocol/memory_stream.h"
#include "protocol/stream.h"
#include "receiver/checked_inflater.h"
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
  // Remembers the source and its current position; the input is empty. A
  // source given as a memory stream has its bytes read where they lie (see
  // HoldMemorySource), not through its Read.
  explicit TCustomZlibStream(TStream& source) : TCustomZlibStream(source, nullptr) {}
  explicit TCustomZlibStream(TMemoryStream& source) : TCustomZlibStream(source, &source) {}
  ~TCustomZlibStream() override = default;

  // When the source was given as a memory stream, holds on to its bytes as
  // they are now; refills then use them where they lie instead of copying,
  // and later writes to the source (which copy first, as the bytes are
  // held), bytes added to it included, do not reach this stream. Otherwise
  // nothing is held.
  void HoldMemorySource();
  // The bytes held; empty when none are.
  const ByteRange& Held() const noexcept { return held_.Range(); }
  int64_t HeldSize() const noexcept { return held_size_; }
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

  TCustomZlibStream(TStream& source, TMemoryStream* memory);

  TMemoryStream* const memory_;  // the source, when its bytes are to be held
  ByteReader held_;
  int64_t held_size_ = 0;
  bool give_back_ = false;
  int64_t given_back_ = 0;  // the source position given back up to
};

// Inflates one zlib-wrapped stream read from the source. It can only be read,
// forward; its position is the number of bytes produced so far.
//
// zlib is the reference: every read returns or raises what it would with
// zlib. Over the bytes of a memory stream, in memory or still arriving, a
// faster back end (`kind`) inflates what a walk through the stream has
// found plain, checked as CheckedInflater says; zlib takes the stream over
// at a block boundary for every read the checked back end cannot make, and
// goes on alone from there. Over any other source zlib inflates alone.
class TDecompressionStream : public TCustomZlibStream {
 public:
  // zlib alone, reading the source through its Read. Raises
  // EDecompressionError "Error" when zlib cannot be set up.
  explicit TDecompressionStream(TStream& source);
  // The memory stream's bytes are read where they lie, by `kind` checked
  // when it is not zlib and is built in. The same failure.
  explicit TDecompressionStream(TMemoryStream& source, InflaterKind kind = DefaultInflater());
  // Puts the source back right after the compressed bytes used and ends the
  // inflater; the source itself is left alone. Once the stream has ended
  // that is right after its last byte; before, it depends on how far the
  // back end has read ahead.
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
  // The back end inflating the stream now: zlib until the first read after
  // creation or a rewind starts the checked one, and from the read zlib
  // takes over in (at the latest the final block's).
  InflaterKind ActiveInflater() const noexcept { return phase_ == Phase::kChecked ? requested_ : InflaterKind::kZlib; }

 private:
  enum class Phase {
    kUnstarted,  // no read since creation or a rewind
    kChecked,    // the checked back end inflates
    kZlib,       // zlib inflates, from the start or resumed at a boundary
    kEnded,      // zlib has met the stream's end
  };

  // Starts the stream that begins at the source position: checked when it
  // can be, with zlib otherwise.
  void Start();
  // Reads with zlib; raises on damage.
  int32_t ReadWithZlib(uint8_t* buffer, int32_t count);
  // For a read the checked back end cannot make: zlib resumes the stream
  // where it tells and makes it.
  int32_t ResumeWithZlib(uint8_t* buffer, int32_t count);
  // Starts zlib afresh on the stream at `start` in the source.
  void RestartWithZlib(int64_t start);
  // Skips the output up to `position`, which zlib has produced before.
  void SkipTo(int64_t position);
  // Refills the input when it is empty; false when the source has run out.
  bool TakeInput();

  const InflaterKind requested_;
  Phase phase_ = Phase::kUnstarted;
  bool end_reported_ = false;                 // a read has come up short at the end
  int64_t stream_start_ = 0;                  // the source position the stream starts at
  std::unique_ptr<CheckedInflater> checked_;  // set in kChecked
  std::unique_ptr<Inflater> zlib_;            // from the start, or resumed partway
};

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_DECOMPRESSION_STREAM_H_
