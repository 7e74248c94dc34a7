/*
 * Converts a packet header between raw bytes and its two little-endian 32-bit fields, the
 * signature and then the body size. Parse checks both as it reads them; Encode writes them
 * unchecked, 8 bytes in all.
 */
#include "protocol/block_header.h"

#include "protocol/exceptions.h"

namespace tarnwick {

int32_t LoadLittleEndian32(const uint8_t* bytes) {
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

namespace {

void StoreLittleEndian32(uint8_t* bytes, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
}

}  // namespace

// nullopt means too few bytes so far, so the caller needs more; a bad signature throws as soon as
// 4 bytes are there.
std::optional<BlockHeader> BlockHeader::Parse(const uint8_t* bytes, size_t have, int32_t max_body_size) {
  if (have < 4) return std::nullopt;
  const int32_t signature = LoadLittleEndian32(bytes);
  // Only the second-lowest byte counts: 0x00010203 is compared as 0x0200.
  const int32_t kind = signature & 0xFF00;
  if (kind != RequestSignature && kind != ReplySignature) throw Exception("Invalid data packet");
  if (have < static_cast<size_t>(BlockHeaderSize)) return std::nullopt;
  const int32_t body_size = LoadLittleEndian32(bytes + 4);
  // Refused from the header, before any memory is taken for the body.
  if (body_size < 0 || (max_body_size != kAnySize && body_size > max_body_size))
    throw ESocketConnectionError("Invalid data packet");
  return BlockHeader{signature, body_size};
}

void BlockHeader::Encode(uint8_t* bytes) const {
  StoreLittleEndian32(bytes, signature);
  StoreLittleEndian32(bytes + 4, body_size);
}

}  // namespace tarnwick
