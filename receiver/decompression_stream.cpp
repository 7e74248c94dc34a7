#include "receiver/decompression_stream.h"

#include <algorithm>

#include "protocol/exceptions.h"
#include "protocol/memory_stream.h"

namespace tarnwick {

namespace {

[[noreturn]] void ZlibFailed() { throw EDecompressionError("Error"); }
[[noreturn]] void InvalidOperation() { throw EDecompressionError("Invalid stream operation"); }

// Output space for skipping, whose bytes are dropped.
constexpr int32_t kSkipPieceSize = 65536;

}  // namespace

TCustomZlibStream::TCustomZlibStream(TStream& source, TMemoryStream* memory)
    : source_(source),
      source_position_(source.Position()),
      input_(std::make_unique_for_overwrite<uint8_t[]>(InflateInputSize)),
      memory_(memory) {
  io_.next_in = input_.get();
  io_.avail_in = 0;
}

void TCustomZlibStream::HoldMemorySource() {
  held_.Reset();
  held_size_ = 0;
  given_back_ = 0;
  if (!memory_ || !memory_->Range().HasBuffer()) return;
  held_ = memory_->Bytes();
  held_size_ = memory_->Size();
}

int32_t TCustomZlibStream::Refill(const uint8_t** data) {
  if (held_.HasBuffer()) {
    const int64_t at = source_.Position();
    const int64_t left = held_size_ - at;
    if (left <= 0) return 0;
    int64_t room = InflateInputSize;
    if (at > piece_origin_) room -= (at - piece_origin_) % InflateInputSize;
    const auto n = static_cast<int32_t>(std::min(left, room));
    // Everything before `at` has been inflated: the input was used up.
    GiveBackBefore(at);
    *data = held_.At(static_cast<size_t>(at), static_cast<size_t>(n));
    source_.Seek(n, SeekOrigin::soCurrent);
    return n;
  }
  *data = input_.get();
  return source_.Read(input_.get(), InflateInputSize);
}

void TCustomZlibStream::GiveBackBefore(int64_t at) noexcept {
  // In steps: each one lets the filler go on, and waking it for every read
  // costs more than the little memory it frees.
  if (!give_back_ || !held_.HasBuffer() || at < given_back_ + kGiveBackStep) return;
  given_back_ = at;
  held_.GiveBackBefore(static_cast<size_t>(at));
}

TDecompressionStream::TDecompressionStream(TStream& source)
    : TCustomZlibStream(source), requested_(InflaterKind::kZlib), zlib_(MakeZlibInflater()) {
  if (!zlib_) ZlibFailed();
}

TDecompressionStream::TDecompressionStream(TMemoryStream& source, InflaterKind kind)
    : TCustomZlibStream(source), requested_(kind), zlib_(MakeZlibInflater()) {
  if (!zlib_) ZlibFailed();
}

TDecompressionStream::~TDecompressionStream() {
  checked_.reset();
  try {
    source_.Seek(-static_cast<int64_t>(io_.avail_in), SeekOrigin::soCurrent);
  } catch (...) {
    // Positioning the source is a courtesy to its owner; a destructor must
    // not raise, and the inflater still has to be ended.
  }
}

void TDecompressionStream::Start() {
  phase_ = Phase::kZlib;
  stream_start_ = source_position_;
  piece_origin_ = stream_start_;
  HoldMemorySource();
  if (requested_ == InflaterKind::kZlib || !Held().HasBuffer() || stream_start_ < 0 || stream_start_ >= HeldSize())
    return;
  checked_ = CheckedInflater::Start(
      requested_, Held().Part(static_cast<size_t>(stream_start_), static_cast<size_t>(HeldSize() - stream_start_)));
  if (checked_) phase_ = Phase::kChecked;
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
  if (phase_ == Phase::kUnstarted) Start();
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t produced;
  if (phase_ == Phase::kChecked) {
    if (checked_->Read(out, static_cast<uint64_t>(total_out_), static_cast<uint32_t>(count))) {
      total_out_ += count;
      GiveBackBefore(stream_start_ + static_cast<int64_t>(checked_->NeededFrom()));
      return count;
    }
    produced = ResumeWithZlib(out, count);
  } else {
    produced = ReadWithZlib(out, count);
  }
  if (produced < count && phase_ == Phase::kEnded) end_reported_ = true;
  return produced;
}

int32_t TDecompressionStream::ReadWithZlib(uint8_t* buffer, int32_t count) {
  io_.next_out = buffer;
  io_.avail_out = static_cast<uint32_t>(count);
  // Past the stream's end zlib consumes nothing more, so the end must stop
  // the loop; bytes that follow the stream are ignored.
  while (io_.avail_out > 0 && phase_ != Phase::kEnded) {
    if (!TakeInput() && !zlib_->MayHoldOutput()) break;  // the source has run out
    const uint32_t had_out = io_.avail_out;
    const uint32_t had_in = io_.avail_in;
    const Inflater::Status status = zlib_->Inflate(io_);
    total_out_ += had_out - io_.avail_out;
    if (status == Inflater::Status::kStreamEnd) {
      phase_ = Phase::kEnded;
    } else if (status == Inflater::Status::kFailed) {
      ZlibFailed();
    } else if (io_.avail_in == had_in && io_.avail_out == had_out) {
      // Nothing held back and nothing to give: the source has run out. With
      // input left, an inflater that moves nothing would loop forever.
      if (had_in > 0) ZlibFailed();
      break;
    }
  }
  return count - static_cast<int32_t>(io_.avail_out);
}

void TDecompressionStream::RestartWithZlib(int64_t start) {
  checked_.reset();
  if (!zlib_ || !zlib_->Reset()) zlib_ = MakeZlibInflater();
  if (!zlib_) ZlibFailed();
  phase_ = Phase::kZlib;
  io_.avail_in = 0;
  total_out_ = 0;
  source_.SetPosition(start);
  source_position_ = start;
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
  CheckedInflater::Handover handover =
      checked_->TakeOver(buffer, static_cast<uint64_t>(position), static_cast<uint32_t>(count));
  checked_.reset();
  zlib_ = std::move(handover.zlib);
  if (!zlib_) ZlibFailed();
  phase_ = Phase::kZlib;
  io_.avail_in = 0;
  total_out_ = static_cast<int64_t>(handover.out);
  source_position_ = stream_start_ + static_cast<int64_t>(handover.in);
  source_.SetPosition(source_position_);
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
    phase_ = Phase::kUnstarted;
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
