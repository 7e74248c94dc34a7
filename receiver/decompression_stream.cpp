#include "receiver/decompression_stream.h"

#include <algorithm>

#include "protocol/exceptions.h"

namespace tarnwick {

namespace {
[[noreturn]] void ZlibFailed() { throw EDecompressionError("Error"); }
[[noreturn]] void InvalidOperation() { throw EDecompressionError("Invalid stream operation"); }
}  // namespace

TCustomZlibStream::TCustomZlibStream(TStream& source)
    : source_(source),
      source_position_(source.Position()),
      input_(std::make_unique_for_overwrite<Bytef[]>(InflateInputSize)) {
  zlib_.next_in = input_.get();
  zlib_.avail_in = 0;
}

TDecompressionStream::TDecompressionStream(TStream& source) : TCustomZlibStream(source) {
  if (inflateInit(&zlib_) < 0) ZlibFailed();
}

TDecompressionStream::~TDecompressionStream() {
  try {
    source_.Seek(-static_cast<int64_t>(zlib_.avail_in), SeekOrigin::soCurrent);
  } catch (...) {
    // Positioning the source is a courtesy to its owner; a destructor must
    // not raise, and the inflater still has to be ended.
  }
  inflateEnd(&zlib_);
}

int32_t TDecompressionStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  zlib_.next_out = static_cast<Bytef*>(buffer);
  zlib_.avail_out = static_cast<uInt>(count);

  // Someone else may have moved the shared source since the last refill.
  if (source_.Position() != source_position_) source_.SetPosition(source_position_);

  // Past the stream's end zlib consumes nothing more, so the end must stop
  // the loop; bytes that follow the stream are ignored.
  while (zlib_.avail_out > 0 && !stream_ended_) {
    if (zlib_.avail_in == 0) {
      int32_t got = source_.Read(input_.get(), InflateInputSize);
      if (got <= 0) break;
      zlib_.next_in = input_.get();
      zlib_.avail_in = static_cast<uInt>(got);
      source_position_ = source_.Position();
    }
    int result = inflate(&zlib_, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      stream_ended_ = true;
    } else if (result < 0 || result == Z_NEED_DICT) {
      // No dictionary is ever supplied, and zlib would answer Z_NEED_DICT
      // forever without consuming anything.
      ZlibFailed();
    }
  }
  return count - static_cast<int32_t>(zlib_.avail_out);
}

int32_t TDecompressionStream::Write(const void*, int32_t) { InvalidOperation(); }

int64_t TDecompressionStream::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t position = static_cast<int64_t>(zlib_.total_out);
  if (origin == SeekOrigin::soBeginning && offset == 0) {
    // Rewinds to the start of the source, wherever the source stood when
    // this stream was made.
    if (inflateReset(&zlib_) < 0) ZlibFailed();
    zlib_.next_in = input_.get();
    zlib_.avail_in = 0;
    stream_ended_ = false;
    source_.SetPosition(0);
    source_position_ = 0;
  } else if ((origin == SeekOrigin::soCurrent && offset >= 0) ||
             (origin == SeekOrigin::soBeginning && offset > position)) {
    int64_t skip = origin == SeekOrigin::soCurrent ? offset : offset - position;
    Bytef scrap[4096];
    while (skip > 0) {
      int32_t piece = static_cast<int32_t>(std::min<int64_t>(skip, sizeof scrap));
      ReadBuffer(scrap, piece);
      skip -= piece;
    }
  } else {
    InvalidOperation();
  }
  return static_cast<int64_t>(zlib_.total_out);
}

}  // namespace tarnwick
