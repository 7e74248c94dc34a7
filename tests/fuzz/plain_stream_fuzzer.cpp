// Builds a plain zlib stream of any shape from the input's choices, checks
// that the walk calls it plain and that zlib and igzip inflate it to what was
// written, then damages it where the input says and requires the inflating
// stream to read it alike with every back end, on bytes in memory and on
// bytes that arrive in pieces the input chooses.

#ifdef TARNWICK_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/exceptions.h"
#include "protocol/memory_stream.h"
#include "receiver/decompression_stream.h"
#include "receiver/zlib_stream_scan.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/receiver/arriving_bytes.h"
#include "tests/receiver/random_plain_stream.h"
#include "tests/receiver/zlib_samples.h"

namespace tarnwick::fuzz {
namespace {

// Hands out the input's bytes as choices; zeros once they run out.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t operator()(uint32_t bound) {
    uint32_t value = Byte();
    if (bound > 256) value |= Byte() << 8;
    return bound == 0 ? 0 : value % bound;
  }

 private:
  uint32_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Every read's count, bytes and end flag, or the failure, in one text. With
// `arrival`, the bytes arrive as it says and are given back as they are used.
std::string ReadAll(const std::string& compressed, InflaterKind kind, int32_t size,
                    const testing::Arrival* arrival = nullptr) {
  TMemoryStream in_memory;
  std::unique_ptr<testing::ArrivingBytes> arriving;
  if (arrival) arriving = std::make_unique<testing::ArrivingBytes>(compressed, *arrival);
  TMemoryStream& source = arriving ? arriving->Stream() : in_memory;
  if (!arriving) source.WriteBuffer(compressed.data(), static_cast<int32_t>(compressed.size()));
  source.SetPosition(0);
  TDecompressionStream stream(source, kind);
  if (arriving) stream.GiveBackInput();
  std::string trace, buffer(static_cast<size_t>(size), '\0');
  try {
    for (int32_t n = size; n == size;) {
      n = stream.Read(buffer.data(), size);
      trace += std::to_string(n) + (stream.StreamEnded() ? "e:" : ":") + buffer.substr(0, static_cast<size_t>(n));
    }
  } catch (const Exception& e) {
    trace += "failed " + e.Message();
  }
  return trace;
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  Choices choose(data, size);
  const testing::PlainStream written = testing::MakePlainStream(choose);
  const std::string& compressed = written.compressed;

  const ZlibStreamScan scan = ScanZlibStream(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size());
  FUZZ_CHECK(scan.plain);
  FUZZ_CHECK(scan.inflated_size == written.inflated.size());
  FUZZ_CHECK(scan.stream_size == compressed.size());
  const testing::ZlibVerdict zlib = testing::AskZlib(compressed);
  FUZZ_CHECK(zlib.ended);
  FUZZ_CHECK(zlib.output == written.inflated);
#ifdef TARNWICK_HAVE_ISAL
  {
    inflate_state state;
    isal_inflate_init(&state);
    state.crc_flag = ISAL_ZLIB;
    state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(compressed.data()));
    state.avail_in = static_cast<uint32_t>(compressed.size());
    std::string out(written.inflated.size() + 1, '\0');
    state.next_out = reinterpret_cast<uint8_t*>(out.data());
    state.avail_out = static_cast<uint32_t>(out.size());
    FUZZ_CHECK(isal_inflate(&state) == ISAL_DECOMP_OK);
    FUZZ_CHECK(state.block_state == ISAL_BLOCK_FINISH);
    out.resize(out.size() - state.avail_out);
    FUZZ_CHECK(out == written.inflated);
  }
#endif

  // The rest of the input damages the stream and sets the read size.
  std::string damaged = compressed;
  const uint32_t at = choose(static_cast<uint32_t>(damaged.size()));
  damaged[at] = static_cast<char>(damaged[at] ^ (1 + choose(255)));
  const auto read_size = static_cast<int32_t>(1 + choose(70000));
  const std::string reference = ReadAll(damaged, InflaterKind::kZlib, read_size);
  // The rest sets how the bytes arrive when they do.
  const testing::Arrival arrival = testing::RandomArrival(choose, damaged.size());
  for (InflaterKind kind : AvailableInflaters()) {
    FUZZ_CHECK(ReadAll(damaged, kind, read_size) == reference);
    FUZZ_CHECK(ReadAll(damaged, kind, read_size, &arrival) == reference);
  }
  return 0;
}
