#include "receiver/decompression_stream.h"

#include <algorithm>
#include <exception>
#include <typeinfo>

#include "protocol/exceptions.h"
#include "protocol/memory_stream.h"

namespace tarnwick {

namespace {

[[noreturn]] void ZlibFailed() { throw EDecompressionError("Error"); }
[[noreturn]] void InvalidOperation() { throw EDecompressionError("Invalid stream operation"); }

// Output space for skipping, whose bytes are dropped.
constexpr int32_t kSkipPieceSize = 65536;

}  // namespace

TCustomZlibStream::TCustomZlibStream(TStream& source)
    : source_(source),
      source_position_(source.Position()),
      input_(std::make_unique_for_overwrite<uint8_t[]>(InflateInputSize)) {
  io_.next_in = input_.get();
  io_.avail_in = 0;
}

void TCustomZlibStream::HoldMemorySource() {
  held_ = nullptr;
  held_data_ = nullptr;
  held_size_ = 0;
  given_back_ = 0;
  // Exactly a memory stream: a subclass may read differently.
  if (typeid(source_) != typeid(TMemoryStream)) return;
  auto& memory = static_cast<TMemoryStream&>(source_);
  held_ = memory.Buffer();
  held_data_ = memory.Memory();
  held_offset_ = memory.Offset();
  held_size_ = memory.Size();
}

int32_t TCustomZlibStream::Refill(const uint8_t** data) {
  if (held_) {
    const int64_t at = source_.Position();
    const int64_t left = held_size_ - at;
    if (left <= 0) return 0;
    int64_t room = InflateInputSize;
    if (at > piece_origin_) room -= (at - piece_origin_) % InflateInputSize;
    const auto n = static_cast<int32_t>(std::min(left, room));
    // Everything before `at` has been inflated: the input was used up.
    GiveBackBefore(at);
    held_->WaitFor(held_offset_ + static_cast<size_t>(at + n));
    *data = held_data_ + at;
    source_.Seek(n, SeekOrigin::soCurrent);
    return n;
  }
  *data = input_.get();
  return source_.Read(input_.get(), InflateInputSize);
}

void TCustomZlibStream::GiveBackBefore(int64_t at) noexcept {
  // In steps: each one lets the filler go on, and waking it for every read
  // costs more than the little memory it frees.
  if (!give_back_ || !held_ || at < given_back_ + kGiveBackStep) return;
  given_back_ = at;
  held_->GiveBack(held_offset_ + static_cast<size_t>(at));
}

TDecompressionStream::TDecompressionStream(TStream& source, InflaterKind kind)
    : TCustomZlibStream(source), requested_(kind), zlib_(MakeInflater(InflaterKind::kZlib)) {
  if (!zlib_) ZlibFailed();
  inflater_ = zlib_.get();
}

TDecompressionStream::~TDecompressionStream() {
  confirmed_.reset();
  scan_.reset();
  try {
    source_.Seek(-static_cast<int64_t>(io_.avail_in) - inflater_->HeldBack(), SeekOrigin::soCurrent);
  } catch (...) {
    // Positioning the source is a courtesy to its owner; a destructor must
    // not raise, and the inflater still has to be ended.
  }
}

void TDecompressionStream::ChooseInflater() {
  chosen_ = true;
  inflater_ = zlib_.get();
  active_ = InflaterKind::kZlib;
  stream_start_ = source_position_;
  piece_origin_ = stream_start_;
  HoldMemorySource();
  if (requested_ == InflaterKind::kZlib || !InflaterAvailable(requested_) || !HeldBytes()) return;
  if (stream_start_ < 0 || stream_start_ >= HeldSize()) return;
  if (HeldArriving()) {
    confirmed_ = ConfirmedInflater::Start(requested_, HeldBuffer(), HeldOffset() + static_cast<size_t>(stream_start_),
                                          static_cast<size_t>(HeldSize() - stream_start_));
    if (confirmed_) active_ = requested_;
    return;
  }
  if (other_ && !other_->Reset()) other_.reset();
  if (!other_) other_ = MakeInflater(requested_);
  if (!other_) return;
  try {
    scan_ = std::make_unique<ZlibScanThread>(HeldBytes() + stream_start_,
                                             static_cast<size_t>(HeldSize() - stream_start_));
  } catch (const std::exception&) {
    return;  // no thread (or no memory) to check the stream with: zlib alone
  }
  inflater_ = other_.get();
  active_ = requested_;
}

bool TDecompressionStream::TakeInput() {
  if (io_.avail_in > 0) return true;
  const uint8_t* data = nullptr;
  const int32_t got = Refill(&data);
  if (got <= 0) return false;
  io_.next_in = data;
  io_.avail_in = static_cast<uint32_t>(got);
  source_position_ = source_.Position();
  return true;
}

int32_t TDecompressionStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  // Someone else may have moved the shared source since the last refill.
  if (source_.Position() != source_position_) source_.SetPosition(source_position_);
  if (!chosen_) ChooseInflater();
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t produced = -1;
  if (confirmed_) {
    if (confirmed_->Read(out, static_cast<uint64_t>(total_out_), static_cast<uint32_t>(count))) {
      total_out_ += count;
      GiveBackBefore(stream_start_ + static_cast<int64_t>(confirmed_->NeededFrom()));
      return count;
    }
    produced = ResumeWithZlib(out, count);
  } else if (scan_) {
    const int64_t start = total_out_;
    if (ReadAhead(out, count)) {
      produced = static_cast<int32_t>(total_out_ - start);
    } else {
      HandOverToZlib(start);
    }
  }
  if (produced < 0) produced = ReadWithZlib(out, count);
  if (produced < count && stream_ended_) end_reported_ = true;
  return produced;
}

int32_t TDecompressionStream::ReadWithZlib(uint8_t* buffer, int32_t count) {
  io_.next_out = buffer;
  io_.avail_out = static_cast<uint32_t>(count);
  if (Pump() == PumpEnd::kFailed) ZlibFailed();
  return count - static_cast<int32_t>(io_.avail_out);
}

TDecompressionStream::PumpEnd TDecompressionStream::Pump() {
  // Past the stream's end zlib consumes nothing more, so the end must stop
  // the loop; bytes that follow the stream are ignored.
  while (io_.avail_out > 0 && !stream_ended_) {
    if (!TakeInput() && !inflater_->MayHoldOutput()) return PumpEnd::kSourceEmpty;
    const uint32_t had_out = io_.avail_out;
    const uint32_t had_in = io_.avail_in;
    Inflater::Status status = inflater_->Inflate(io_);
    total_out_ += had_out - io_.avail_out;
    if (status == Inflater::Status::kStreamEnd) {
      stream_ended_ = true;
    } else if (status == Inflater::Status::kFailed) {
      return PumpEnd::kFailed;
    } else if (io_.avail_in == had_in && io_.avail_out == had_out) {
      // Nothing held back and nothing to give: the source has run out. With
      // input left, an inflater that moves nothing would loop forever.
      return had_in == 0 ? PumpEnd::kSourceEmpty : PumpEnd::kFailed;
    }
  }
  return PumpEnd::kDone;
}

bool TDecompressionStream::ReadAhead(uint8_t* buffer, int32_t count) {
  io_.next_out = buffer;
  io_.avail_out = static_cast<uint32_t>(count);
  // A source that runs out, or a fault: zlib knows what to make of it.
  if (Pump() != PumpEnd::kDone) return false;
  // zlib, having filled a read, goes on through symbols that need no output
  // space (the end of a block, the next block's header, a distance), so the
  // stream must be plain a little beyond the read, not just up to its end.
  const auto produced = static_cast<uint64_t>(total_out_);
  if (!stream_ended_ && scan_->WaitPlainBeyond(produced) > produced) return true;
  // The end, or a fault: the walk's verdict on the whole stream decides. At
  // the end zlib tests the check value in this very read.
  const ZlibStreamScan& scan = scan_->WaitResult();
  if (!scan.plain || produced != scan.inflated_size) return false;
  if (!stream_ended_) {
    // The output ended exactly with the read. Before leaving it, zlib goes
    // on to the trailer as far as the input it holds allows, and so must the
    // back end: with that input only, and room for one more byte, which must
    // stay unused.
    uint8_t spare;
    io_.next_out = &spare;
    io_.avail_out = 1;
    const Inflater::Status status = inflater_->Inflate(io_);
    if (status == Inflater::Status::kFailed || io_.avail_out != 1) return false;
    stream_ended_ = status == Inflater::Status::kStreamEnd;
  }
  return true;
}

void TDecompressionStream::RestartWithZlib(int64_t start) {
  scan_.reset();
  confirmed_.reset();
  inflater_ = zlib_.get();
  resumed_.reset();
  if (!zlib_->Reset()) ZlibFailed();
  active_ = InflaterKind::kZlib;
  io_.avail_in = 0;
  total_out_ = 0;
  stream_ended_ = false;
  source_.SetPosition(start);
  source_position_ = start;
}

void TDecompressionStream::HandOverToZlib(int64_t position) {
  RestartWithZlib(stream_start_);
  SkipTo(position);
}

void TDecompressionStream::SkipTo(int64_t position) {
  if (total_out_ >= position) return;
  // The bytes handed out so far were zlib's own, so zlib produces them again
  // without a fault.
  auto scrap = std::make_unique_for_overwrite<uint8_t[]>(kSkipPieceSize);
  while (total_out_ < position) {
    const auto piece = static_cast<int32_t>(std::min<int64_t>(position - total_out_, kSkipPieceSize));
    if (ReadWithZlib(scrap.get(), piece) < piece) ZlibFailed();
  }
}

int32_t TDecompressionStream::ResumeWithZlib(uint8_t* buffer, int32_t count) {
  const int64_t position = total_out_;
  const ConfirmedInflater::Resume at = confirmed_->TakeOver(buffer, static_cast<uint64_t>(position),
                                                             static_cast<uint32_t>(count));
  if (at.bit == 0) {
    RestartWithZlib(stream_start_);
  } else {
    confirmed_.reset();
    // The boundary's byte is taken in part: the rest of its bits go in first.
    const int64_t byte = stream_start_ + static_cast<int64_t>(at.bit / 8);
    const int used = static_cast<int>(at.bit % 8);
    const int bits = used == 0 ? 0 : 8 - used;
    const uint32_t value = used == 0 ? 0 : HeldBytes()[byte] >> used;
    resumed_ = ResumeZlib(at.window, bits, value, at.adler);
    if (!resumed_) ZlibFailed();
    inflater_ = resumed_.get();
    active_ = InflaterKind::kZlib;
    io_.avail_in = 0;
    stream_ended_ = false;
    total_out_ = static_cast<int64_t>(at.out);
    source_position_ = byte + (used == 0 ? 0 : 1);
    source_.SetPosition(source_position_);
  }
  SkipTo(position);
  // What lies in the read before the boundary is in the buffer already.
  const int32_t done = static_cast<int32_t>(total_out_ - position);
  return done + ReadWithZlib(buffer + done, count - done);
}

int32_t TDecompressionStream::Write(const void*, int32_t) { InvalidOperation(); }

int64_t TDecompressionStream::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t position = total_out_;
  if (origin == SeekOrigin::soBeginning && offset == 0) {
    if (GivesBackInput()) InvalidOperation();
    // Rewinds to the start of the source, wherever the source stood when
    // this stream was made; the back end is chosen again for what is there.
    RestartWithZlib(0);
    end_reported_ = false;
    chosen_ = false;
  } else if ((origin == SeekOrigin::soCurrent && offset >= 0) ||
             (origin == SeekOrigin::soBeginning && offset > position)) {
    int64_t skip = origin == SeekOrigin::soCurrent ? offset : offset - position;
    uint8_t scrap[4096];
    while (skip > 0) {
      int32_t piece = static_cast<int32_t>(std::min<int64_t>(skip, sizeof scrap));
      ReadBuffer(scrap, piece);
      skip -= piece;
    }
  } else {
    InvalidOperation();
  }
  return total_out_;
}

}  // namespace tarnwick
