/*
 * Runs a table of raw eight-byte headers through BlockHeader::Parse at lengths 3, 4, 7 and 8, as a
 * socket might deliver them piece by piece. The signature fills the first four bytes and is judged
 * as soon as they are there; the size fills the last four and is judged once all eight are in. An
 * empty result means more bytes are needed, while a bad header throws. Headers that parse are
 * encoded again and compared with their source bytes.
 */
#include "protocol/block_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <typeinfo>

#include "protocol/exceptions.h"
#include "tests/support/expect_failure.h"

namespace tarnwick {
namespace {

using Bytes = std::array<uint8_t, 8>;

// Each row sets either header or failure: the test dereferences failure whenever header is empty.
// A row with fails_on_signature must leave header empty too, since the same bytes are refused
// again at full length.
struct HeaderCase {
  const char* name;
  Bytes bytes;
  int32_t max_body_size;
  // Set: the header these bytes give; otherwise the failure they raise.
  std::optional<BlockHeader> header;
  const std::type_info* failure;
  // Fails already on the signature, before the size is in.
  bool fails_on_signature;
};

// Both numbers are little-endian: 04 DB 12 7F is signature 0x7F12DB04, and 10 00 00 00 is size 16.
// The second byte must be 0xDA or 0xDB. A negative size such as FB FF FF FF, which is -5, is
// refused even under kAnySize. With a bound of 256, 00 01 00 00 passes as 256 and 01 01 00 00
// fails as 257.
const HeaderCase kCases[] = {
    {"request, empty body",
     {0x00, 0xDA, 0, 0, 0, 0, 0, 0},
     BlockHeader::kAnySize,
     BlockHeader{0xDA00, 0},
     nullptr,
     false},
    {"reply with an action and high bits",
     {0x04, 0xDB, 0x12, 0x7F, 0x10, 0x00, 0x00, 0x00},
     BlockHeader::kAnySize,
     BlockHeader{0x7F12DB04, 16},
     nullptr,
     false},
    {"every size byte in its place",
     {0x02, 0xDB, 0, 0, 0x01, 0x02, 0x03, 0x04},
     BlockHeader::kAnySize,
     BlockHeader{0xDB02, 0x04030201},
     nullptr,
     false},
    {"signature with the high bit set",
     {0x01, 0xDA, 0x00, 0x80, 0, 0, 0, 0},
     BlockHeader::kAnySize,
     BlockHeader{static_cast<int32_t>(0x8000DA01u), 0},
     nullptr,
     false},
    {"largest size",
     {0x01, 0xDA, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F},
     BlockHeader::kAnySize,
     BlockHeader{0xDA01, INT32_MAX},
     nullptr,
     false},
    {"size at the bound", {0x01, 0xDA, 0, 0, 0x00, 0x01, 0, 0}, 256, BlockHeader{0xDA01, 256}, nullptr, false},
    {"size one past the bound",
     {0x01, 0xDA, 0, 0, 0x01, 0x01, 0, 0},
     256,
     std::nullopt,
     &typeid(ESocketConnectionError),
     false},
    {"negative size",
     {0x01, 0xDB, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF},
     BlockHeader::kAnySize,
     std::nullopt,
     &typeid(ESocketConnectionError),
     false},
    {"most negative size",
     {0x01, 0xDB, 0, 0, 0, 0, 0, 0x80},
     1 << 20,
     std::nullopt,
     &typeid(ESocketConnectionError),
     false},
    {"signature of neither kind",
     {0x04, 0xDC, 0, 0, 0, 0, 0, 0},
     BlockHeader::kAnySize,
     std::nullopt,
     &typeid(Exception),
     true},
    {"kind byte in the wrong place",
     {0xDA, 0x00, 0, 0, 0, 0, 0, 0},
     BlockHeader::kAnySize,
     std::nullopt,
     &typeid(Exception),
     true},
    {"big-endian request",
     {0x00, 0x00, 0xDA, 0x01, 0, 0, 0, 0x10},
     BlockHeader::kAnySize,
     std::nullopt,
     &typeid(Exception),
     true},
    // A bad signature is named first, even with a bad size behind it.
    {"bad signature and negative size",
     {0x00, 0x00, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
     BlockHeader::kAnySize,
     std::nullopt,
     &typeid(Exception),
     true},
};

TEST(BlockHeaderTest, ParsesOrRefusesEachHeader) {
  for (const HeaderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Too little to judge: nothing yet, whatever the bytes.
    EXPECT_FALSE(BlockHeader::Parse(c.bytes.data(), 3, c.max_body_size));
    if (c.fails_on_signature) {
      testing::ExpectFailure([&] { BlockHeader::Parse(c.bytes.data(), 4, c.max_body_size); }, *c.failure,
                             "Invalid data packet");
    } else {
      // A good signature with an unfinished size gives no verdict, even in rows whose size is
      // refused at eight bytes.
      EXPECT_FALSE(BlockHeader::Parse(c.bytes.data(), 4, c.max_body_size));
      EXPECT_FALSE(BlockHeader::Parse(c.bytes.data(), 7, c.max_body_size));
    }
    if (!c.header) {
      testing::ExpectFailure([&] { BlockHeader::Parse(c.bytes.data(), 8, c.max_body_size); }, *c.failure,
                             "Invalid data packet");
      continue;
    }
    const std::optional<BlockHeader> parsed = BlockHeader::Parse(c.bytes.data(), 8, c.max_body_size);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(c.header->signature, parsed->signature);
    EXPECT_EQ(c.header->body_size, parsed->body_size);
    // Written back, a header is the bytes it came from.
    Bytes written{};
    parsed->Encode(written.data());
    EXPECT_EQ(c.bytes, written);
  }
}

}  // namespace
}  // namespace tarnwick
