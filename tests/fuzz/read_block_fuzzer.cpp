// Feeds arbitrary bytes to the block transport through a socket pair: the
// bytes are written, the writing side shut down, and blocks are read until
// reading fails. The blocks and the failure are held against an independent
// reading of the same bytes; every block read is also written back out
// through a second transport and must leave it byte for byte as it came.
//
// Input layout: byte 0 sets the mode (bit 1: poll for each block instead of
// waiting; the other bits are not used), the rest is what the peer sends.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "protocol/data_block.h"
#include "tests/fuzz/fuzz_support.h"
#include "transport/socket_transport.h"
#include "transport/socket_transport_testing.h"

namespace tarnwick::fuzz {
namespace {

constexpr int64_t kClientShortfallLimit = 16 << 20;

struct ExpectedBlock {
  int32_t signature;
  Bytes body;
};

struct Expected {
  std::vector<ExpectedBlock> blocks;
  const std::type_info* failure_type;
  std::string failure;
  // How far the last body size announced reaches past what was sent.
  int64_t shortfall = 0;
};

// Blocks follow each other back to back: a 4-byte signature whose second
// byte marks a request or a reply, a 4-byte body size, then the body.
Expected Frame(const uint8_t* bytes, size_t size) {
  Expected e;
  size_t at = 0;
  for (;;) {
    size_t left = size - at;
    if (left < 4) break;
    int32_t signature = LoadInt32(bytes + at);
    if ((signature & 0xFF00) != RequestSignature && (signature & 0xFF00) != ReplySignature) {
      e.failure_type = &typeid(Exception);
      e.failure = "Invalid data packet";
      return e;
    }
    if (left < 8) break;
    int32_t body = LoadInt32(bytes + at + 4);
    if (body < 0) {
      e.failure_type = &typeid(ESocketConnectionError);
      e.failure = "Invalid data packet";
      return e;
    }
    if (left - 8 < static_cast<size_t>(body)) {
      e.shortfall = body - static_cast<int64_t>(left - 8);
      break;
    }
    e.blocks.push_back({signature, Bytes(bytes + at + 8, bytes + at + 8 + body)});
    at += 8 + static_cast<size_t>(body);
  }
  e.failure_type = &typeid(ESocketConnectionError);
  e.failure = "Error reading from socket";
  return e;
}

void WriteAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    FUZZ_CHECK_MSG(n > 0, std::to_string(errno));
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

// Everything up to the writer's close. Runs beside the writer: many small
// blocks can fill the socket buffer long before their bytes add up to much.
Bytes ReadToEnd(int fd) {
  Bytes all;
  uint8_t piece[4096];
  for (;;) {
    ssize_t n = recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.insert(all.end(), piece, piece + n);
  }
  return all;
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  if (size < 1) return 0;
  const bool polling = (data[0] & 2) != 0;
  const uint8_t* stream = data + 1;
  const size_t stream_size = size - 1;
  const Expected expected = Frame(stream, stream_size);
  // The block is sized from its header before the body arrives, so a peer
  // may announce up to 2 GiB; past a few MiB that only times the allocator,
  // and the run would crawl.
  if (expected.shortfall > kClientShortfallLimit) return 0;

  int in[2], out[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) == 0);
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) == 0);
  WriteAll(in[1], stream, stream_size);
  shutdown(in[1], SHUT_WR);
  close(in[1]);

  Bytes echoed_expected;
  Bytes echoed;
  std::thread drain([&] { echoed = ReadToEnd(out[1]); });
  {
    RefPtr<TSocketTransport> reader = TransportOverConnectedSocket(in[0]);
    RefPtr<TSocketTransport> writer = TransportOverConnectedSocket(out[0]);

    size_t index = 0;
    Outcome outcome;
    for (;;) {
      RefPtr<IDataBlock> block;
      outcome = Guard([&] { block = reader->ReadBlock(!polling, 0); });
      if (outcome.threw) break;
      // Everything was sent before reading began, so a poll always finds
      // a block or the peer's close.
      FUZZ_CHECK(block);
      FUZZ_CHECK_MSG(index < expected.blocks.size(), "a block beyond what was sent");
      const ExpectedBlock& want = expected.blocks[index++];
      FUZZ_CHECK(block->ReadSignature() == want.signature);
      FUZZ_CHECK(BodyBytes(*block) == want.body);

      Bytes wire = WireBytes(*block);
      echoed_expected.insert(echoed_expected.end(), wire.begin(), wire.end());
      Outcome written = Guard([&] { writer->WriteBlock(block); });
      FUZZ_CHECK_MSG(!written.threw, written.message);
    }
    FUZZ_CHECK(index == expected.blocks.size());
    FUZZ_CHECK_MSG(outcome.Failed(*expected.failure_type, expected.failure),
                   std::string(outcome.type->name()) + ": " + outcome.message);
  }
  drain.join();  // the writer is gone, so its socket is closed
  close(out[1]);
  FUZZ_CHECK(echoed == echoed_expected);
  return 0;
}
