#include "receiver/decompression_stream.h"

#include <algorithm>
#include <typeinfo>

#include "protocol/exceptions.h"
#include "protocol/memory_stream.h"

namespace tarnwick {

namespace {

[[noreturn]] void ZlibFailed() { throw EDecompressionError("Error"); }
[[noreturn]] void InvalidOperation() { throw EDecompressionError("Invalid stream operation"); }

// Output space for the trial run, whose bytes are dropped.
constexpr uint32_t kTrialOutputSize = 16384;

// zlib's own header rules, narrowed to the one form that zlib's deflate
// writes: method 8 with a 32 KiB window, a valid check and no dictionary.
// zlib ties the checks for a smaller window to how the output is handed out,
// so such streams stay with zlib.
bool UsualHeader(const uint8_t (&header)[2]) {
  return header[0] == 0x78 && (0x7800u | header[1]) % 31 == 0 && (header[1] & 0x20) == 0;
}

}  // namespace

TCustomZlibStream::TCustomZlibStream(TStream& source)
    : source_(source),
      source_position_(source.Position()),
      input_(std::make_unique_for_overwrite<uint8_t[]>(InflateInputSize)) {
  io_.next_in = input_.get();
  io_.avail_in = 0;
}

int32_t TCustomZlibStream::Refill(const uint8_t** data) {
  // Exactly a memory stream: a subclass may read differently.
  if (typeid(source_) == typeid(TMemoryStream)) {
    auto& memory = static_cast<TMemoryStream&>(source_);
    const int64_t at = memory.Position();
    const int64_t left = memory.Size() - at;
    if (left <= 0) return 0;
    const auto n = static_cast<int32_t>(std::min<int64_t>(left, InflateInputSize));
    borrowed_ = memory.Buffer();
    *data = memory.Memory() + at;
    memory.Seek(n, SeekOrigin::soCurrent);
    return n;
  }
  *data = input_.get();
  return source_.Read(input_.get(), InflateInputSize);
}

TDecompressionStream::TDecompressionStream(TStream& source, InflaterKind kind)
    : TCustomZlibStream(source), requested_(kind), zlib_(MakeInflater(InflaterKind::kZlib)) {
  if (!zlib_) ZlibFailed();
  inflater_ = zlib_.get();
}

TDecompressionStream::~TDecompressionStream() {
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
  if (requested_ == InflaterKind::kZlib || !InflaterAvailable(requested_)) return;
  if (other_ && !other_->Reset()) other_.reset();
  if (!other_) other_ = MakeInflater(requested_);
  if (other_ && OtherInflaterTakesStream() && other_->Reset()) {
    other_->SkipChecks();
    inflater_ = other_.get();
    active_ = requested_;
  }
}

bool TDecompressionStream::OtherInflaterTakesStream() {
  const int64_t start = source_.Position();
  auto output = std::make_unique_for_overwrite<uint8_t[]>(kTrialOutputSize);
  uint8_t header[2];
  size_t header_bytes = 0;
  InflateBuffers io;
  bool clean = false;
  for (;;) {
    if (io.avail_in == 0) {
      const uint8_t* data = nullptr;
      int32_t got = Refill(&data);
      if (got > 0) {
        for (int32_t i = 0; i < got && header_bytes < 2; ++i) header[header_bytes++] = data[i];
        if (header_bytes == 2 && !UsualHeader(header)) break;
        io.next_in = data;
        io.avail_in = static_cast<uint32_t>(got);
      } else if (!other_->MayHoldOutput()) {
        break;
      }
    }
    io.next_out = output.get();
    io.avail_out = kTrialOutputSize;
    const uint32_t had_in = io.avail_in;
    Inflater::Status status = other_->Inflate(io);
    if (status == Inflater::Status::kStreamEnd) {
      clean = true;
      break;
    }
    if (status == Inflater::Status::kFailed) break;
    if (io.avail_in == had_in && io.avail_out == kTrialOutputSize) break;  // cut off, or stuck
  }
  source_.SetPosition(start);
  return clean;
}

int32_t TDecompressionStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  io_.next_out = static_cast<uint8_t*>(buffer);
  io_.avail_out = static_cast<uint32_t>(count);

  // Someone else may have moved the shared source since the last refill.
  if (source_.Position() != source_position_) source_.SetPosition(source_position_);
  if (!chosen_) ChooseInflater();

  // Past the stream's end zlib consumes nothing more, so the end must stop
  // the loop; bytes that follow the stream are ignored.
  while (io_.avail_out > 0 && !stream_ended_) {
    if (io_.avail_in == 0) {
      const uint8_t* data = nullptr;
      int32_t got = Refill(&data);
      if (got > 0) {
        io_.next_in = data;
        io_.avail_in = static_cast<uint32_t>(got);
        source_position_ = source_.Position();
      } else if (!inflater_->MayHoldOutput()) {
        break;
      }
    }
    const uint32_t had_out = io_.avail_out;
    const uint32_t had_in = io_.avail_in;
    Inflater::Status status = inflater_->Inflate(io_);
    total_out_ += had_out - io_.avail_out;
    if (status == Inflater::Status::kStreamEnd) {
      stream_ended_ = true;
    } else if (status == Inflater::Status::kFailed) {
      ZlibFailed();
    } else if (io_.avail_in == had_in && io_.avail_out == had_out) {
      if (had_in == 0) break;  // the source has run out and nothing is held back
      ZlibFailed();            // an inflater that moves nothing would loop forever
    }
  }
  return count - static_cast<int32_t>(io_.avail_out);
}

int32_t TDecompressionStream::Write(const void*, int32_t) { InvalidOperation(); }

int64_t TDecompressionStream::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t position = total_out_;
  if (origin == SeekOrigin::soBeginning && offset == 0) {
    // Rewinds to the start of the source, wherever the source stood when
    // this stream was made; the back end is chosen again for what is there.
    if (!zlib_->Reset()) ZlibFailed();
    io_.next_in = input_.get();
    io_.avail_in = 0;
    total_out_ = 0;
    stream_ended_ = false;
    chosen_ = false;
    inflater_ = zlib_.get();
    active_ = InflaterKind::kZlib;
    source_.SetPosition(0);
    source_position_ = 0;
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
