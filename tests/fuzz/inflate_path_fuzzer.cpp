// Unpacks arbitrary bytes as a payload through the tool's own path (igzip
// where built in, led by the walk, with zlib taking over) and through zlib
// alone, and holds the two against each other: the same failure or none, the
// same output, and before a failure the same whole pieces.
//
// Input layout: byte 0 chooses how the bytes come: bit 0 set, they arrive
// from another thread while they are unpacked, in pieces the other bits set;
// the rest is the zlib stream.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "protocol/memory_stream.h"
#include "protocol/safe_array.h"
#include "protocol/variant.h"
#include "protocol/variant_array.h"
#include "receiver/unpack_payload.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/receiver/arriving_bytes.h"
#include "transport/quit_signal.h"

namespace tarnwick::fuzz {
namespace {

// A byte array over the bytes; with `arriving`, they arrive from a filler.
Variant MakePayload(const Bytes& bytes, std::unique_ptr<testing::ArrivingBytes>* arriving, uint8_t pieces) {
  ArrayBound bound{0, static_cast<int32_t>(bytes.size()) - 1};
  if (arriving) {
    const testing::Arrival arrival{.seed = pieces, .max_piece = size_t{1} + size_t{pieces} * pieces};
    *arriving = std::make_unique<testing::ArrivingBytes>(std::string(bytes.begin(), bytes.end()), arrival);
    return Variant::FromArray(SafeArray::CreateOver(VT_UI1, {&bound, 1}, (*arriving)->Stream().Range()));
  }
  Variant array = MakeArray({&bound, 1}, VT_UI1);
  std::memcpy(LockArray(array), bytes.data(), bytes.size());
  UnlockArray(array);
  return array;
}

std::pair<Outcome, Bytes> Unpack(const Bytes& bytes, InflaterKind kind, bool arrives, uint8_t pieces) {
  std::unique_ptr<testing::ArrivingBytes> arriving;
  Variant payload = MakePayload(bytes, arrives ? &arriving : nullptr, pieces);
  TMemoryStream output;
  const Outcome outcome =
      Guard([&] { UnpackPayload(payload, static_cast<int32_t>(bytes.size()), output, kind, QuitCancellation()); });
  const uint8_t* data = output.Memory();
  return {outcome, Bytes(data, data + static_cast<size_t>(output.Size()))};
}

// Whether zlib, given the bytes whole, reaches the stream's end; its output
// up to there or to where it stopped goes to `output`.
bool ZlibEnds(const Bytes& bytes, Bytes* output) {
  z_stream z{};
  FUZZ_CHECK(inflateInit(&z) == Z_OK);
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  uint8_t piece[65536];
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = piece;
    z.avail_out = sizeof piece;
    result = inflate(&z, Z_NO_FLUSH);
    output->insert(output->end(), piece, piece + (sizeof piece - z.avail_out));
  }
  inflateEnd(&z);
  return result == Z_STREAM_END;
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  if (size < 2) return 0;
  const bool arrives = (data[0] & 1) != 0;
  const auto pieces = static_cast<uint8_t>(data[0] >> 1);
  const Bytes bytes(data + 1, data + size);

  const auto [outcome, written] = Unpack(bytes, DefaultInflater(), arrives, pieces);
  const auto [expected, expected_written] = Unpack(bytes, InflaterKind::kZlib, false, 0);
  FUZZ_CHECK_MSG(outcome.threw == expected.threw && outcome.message == expected.message,
                 outcome.message + " against zlib's " + expected.message);
  FUZZ_CHECK(written.size() == expected_written.size());
  FUZZ_CHECK(written == expected_written);

  // zlib through the tool is zlib.
  Bytes produced;
  if (ZlibEnds(bytes, &produced)) {
    FUZZ_CHECK_MSG(!expected.threw, expected.message);
    FUZZ_CHECK(expected_written == produced);
  } else {
    FUZZ_CHECK(expected.threw);
  }
  return 0;
}
