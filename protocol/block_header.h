#ifndef TARNWICK_PROTOCOL_BLOCK_HEADER_H_
#define TARNWICK_PROTOCOL_BLOCK_HEADER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarnwick {

constexpr int32_t BlockHeaderSize = 8;
constexpr int32_t RequestSignature = 0xDA00;
constexpr int32_t ReplySignature = 0xDB00;
constexpr int32_t ActionMask = 0x00FF;

// A little-endian 32-bit field, whatever the host's order.
int32_t LoadLittleEndian32(const uint8_t* bytes);

// The 8 bytes in front of every data block: the signature (bits 8..15 say
// request or reply, the low byte the action) and then the body size, both
// little-endian. Every block read from a peer is checked here and every
// block written gets its header here.
struct BlockHeader {
  static constexpr int32_t kAnySize = -1;

  int32_t signature = 0;
  int32_t body_size = 0;

  // Checks the first `have` bytes of a header as they come: the signature
  // once its 4 bytes are in, so that a stranger is turned away before it
  // sends more, and the body size once all 8 are. A signature other than a
  // request's or a reply's raises Exception "Invalid data packet"; a
  // negative body size, or one above `max_body_size` (kAnySize: no bound),
  // raises ESocketConnectionError "Invalid data packet". Returns the header
  // once all 8 bytes are in, nothing before.
  static std::optional<BlockHeader> Parse(const uint8_t* bytes, size_t have, int32_t max_body_size);

  // Writes the 8 bytes to `bytes`.
  void Encode(uint8_t* bytes) const;
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_BLOCK_HEADER_H_
