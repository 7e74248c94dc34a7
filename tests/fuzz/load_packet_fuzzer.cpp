// Fills data blocks from arbitrary received packets, with and without the
// length check, and holds the result against what the packet says: its
// signature, its size field, and a body of every byte after the header.

#include <cstddef>
#include <cstdint>

#include "protocol/data_block.h"
#include "protocol/exceptions.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnwick::fuzz {
namespace {

void CheckLoad(IDataBlock& block, const uint8_t* data, size_t size, bool check_length) {
  const auto length = static_cast<int32_t>(size);
  int32_t returned = 0;
  Outcome outcome = Guard([&] { returned = block.LoadPacket(data, length, check_length); });

  bool short_packet = length < BlockHeaderSize;
  bool bad_signature =
      !short_packet && (LoadInt32(data) & 0xFF00) != RequestSignature && (LoadInt32(data) & 0xFF00) != ReplySignature;
  // A negative size field is refused as from a peer, whatever the length.
  bool bad_size = !short_packet && !bad_signature && LoadInt32(data + 4) < 0;
  bool bad_length = !short_packet && check_length && LoadInt32(data + 4) != length - BlockHeaderSize;
  if (bad_size) {
    FUZZ_CHECK(outcome.Failed(typeid(ESocketConnectionError), "Invalid data packet"));
    return;
  }
  if (short_packet || bad_signature || bad_length) {
    FUZZ_CHECK(outcome.Failed(typeid(Exception), "Invalid data packet"));
    return;
  }
  FUZZ_CHECK_MSG(!outcome.threw, outcome.message);
  FUZZ_CHECK(returned == LoadInt32(data + 4));
  FUZZ_CHECK(block.ReadSignature() == LoadInt32(data));
  FUZZ_CHECK(block.BodySize() == length - BlockHeaderSize);

  // The header on the way out carries the real body size, whatever the
  // packet's size field said.
  Bytes wire = WireBytes(block);
  FUZZ_CHECK(LoadInt32(wire.data() + 4) == length - BlockHeaderSize);
  FUZZ_CHECK(std::memcmp(wire.data(), data, 4) == 0);
  FUZZ_CHECK(std::memcmp(wire.data() + BlockHeaderSize, data + BlockHeaderSize, size - BlockHeaderSize) == 0);

  // Reading back yields the body and then nothing more.
  Bytes body(size - BlockHeaderSize + 1);
  int32_t got = block.ReadData(body.data(), static_cast<int32_t>(body.size()));
  FUZZ_CHECK(got == length - BlockHeaderSize);
  FUZZ_CHECK(std::memcmp(body.data(), data + BlockHeaderSize, size - BlockHeaderSize) == 0);
  FUZZ_CHECK(block.ReadData(body.data(), 1) == 0);
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  for (bool check_length : {true, false}) {
    RefPtr<IDataBlock> block = NewDataBlock();
    CheckLoad(*block, data, size, check_length);
    // A block is reused after Reset for the next packet; it must behave as
    // a new one, whatever the failed or successful load left behind.
    block->Reset();
    CheckLoad(*block, data, size, check_length);
  }
  return 0;
}
