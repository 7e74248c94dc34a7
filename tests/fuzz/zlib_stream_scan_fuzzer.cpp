// Walks arbitrary bytes as a zlib stream and holds the verdict against zlib
// itself and, when built in, against igzip: a stream called plain must be one
// both inflate to the same bytes, of the size the walk found.

#include <zlib.h>
#ifdef TARNWICK_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "receiver/zlib_stream_scan.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/receiver/zlib_samples.h"

namespace tarnwick::fuzz {
namespace {

#ifdef TARNWICK_HAVE_ISAL
// igzip's output, or false when it fails or does not reach the end.
bool WithIsal(const uint8_t* data, size_t size, std::string* output) {
  inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_ZLIB;
  state.next_in = const_cast<uint8_t*>(data);
  state.avail_in = static_cast<uint32_t>(size);
  uint8_t piece[65536];
  for (;;) {
    state.next_out = piece;
    state.avail_out = sizeof piece;
    if (isal_inflate(&state) != ISAL_DECOMP_OK) return false;
    output->append(reinterpret_cast<const char*>(piece), sizeof piece - state.avail_out);
    if (state.block_state == ISAL_BLOCK_FINISH) return true;
    if (state.avail_out == sizeof piece && state.avail_in == 0) return false;
  }
}
#endif

// Hands the walk only the bytes it asks for, as a transport that keeps just
// ahead of it would, and lets it hold blocks of `longest` bytes at most.
class ShortFeed : public ZlibScanFeed {
 public:
  ShortFeed(size_t size, size_t longest) : size_(size), longest_(longest) {}
  size_t WaitFor(size_t end) override { return std::min(end, size_); }
  bool MayGoOn(size_t) override { return true; }
  void BlocksPlain(uint64_t end_bit, uint64_t out, bool last) override { found.push_back({end_bit, out, last}); }
  size_t LongestBlock() const override { return longest_; }

  struct Found {
    uint64_t end_bit, out;
    bool last;
  };
  std::vector<Found> found;

 private:
  size_t size_;
  size_t longest_;
};

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  const ZlibStreamScan scan = ScanZlibStream(data, size);
  const testing::ZlibVerdict zlib = testing::AskZlib(std::string(reinterpret_cast<const char*>(data), size));
  // zlib never stops inside the blocks found plain.
  FUZZ_CHECK(zlib.output.size() >= scan.plain_size);

  // Walked as bytes that arrive, with a limit on the block held (from the
  // last byte): what it finds plain is a start of what the whole walk finds,
  // and no block it finds plain is longer than the limit.
  if (size > 0) {
    ShortFeed feed(size, 16 + size_t{data[size - 1]} * 4);
    const ZlibStreamScan fed = ScanZlibStream(data, size, nullptr, &feed);
    FUZZ_CHECK(fed.plain_size <= scan.plain_size);
    FUZZ_CHECK(!fed.plain || (scan.plain && fed.inflated_size == scan.inflated_size));
    uint64_t from_bit = 16;  // after the header
    for (const ShortFeed::Found& f : feed.found) {
      FUZZ_CHECK(f.end_bit > from_bit && f.end_bit - from_bit < 8 * (feed.LongestBlock() + 1));
      FUZZ_CHECK(f.out <= scan.plain_size);
      from_bit = f.end_bit;
    }
  }
  if (!scan.plain) return 0;

  FUZZ_CHECK_MSG(zlib.ended || zlib.message == "incorrect data check", zlib.message);
  FUZZ_CHECK(zlib.output.size() == scan.inflated_size);
  FUZZ_CHECK(scan.plain_size == scan.inflated_size);
  if (zlib.ended) {
    FUZZ_CHECK(zlib.used == scan.stream_size);
    const uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zlib.output.data()),
                                static_cast<uInt>(zlib.output.size()));
    FUZZ_CHECK(adler == scan.check_value);
  }
#ifdef TARNWICK_HAVE_ISAL
  std::string isal;
  const bool isal_ended = WithIsal(data, size, &isal);
  FUZZ_CHECK(isal_ended == zlib.ended);
  if (isal_ended) FUZZ_CHECK(isal == zlib.output);
#endif
  return 0;
}
