/*
 * Drives BlockSocket over real descriptors from a single thread, so each call has to report that
 * it would wait instead of blocking. A read goes StartRead, ReceiveHeader until kDone, then
 * ReceiveBody until BodyDone; a send goes StartSend, then Send until kDone. The tests play the
 * peer between those calls, feeding or draining the other end, and check the progress counters
 * against the bytes that really moved.
 */
#include "protocol/block_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "protocol/exceptions.h"
#include "tests/support/expect_failure.h"

namespace tarnwick {
namespace {

using Status = BlockSocket::Status;

// The length is passed explicitly because an encoded header contains zero bytes, which would cut
// short a string built from a plain char pointer.
std::string Header(int32_t signature, int32_t body_size) {
  uint8_t bytes[BlockHeaderSize];
  BlockHeader{signature, body_size}.Encode(bytes);
  return {reinterpret_cast<const char*>(bytes), sizeof bytes};
}

// The two ends of a connected stream socket pair.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = UniqueFd(fds[0]);
    peer = UniqueFd(fds[1]);
  }
  // Blocks if the bytes exceed what the socket buffer takes, as no other thread is reading, so
  // callers keep them few. MSG_NOSIGNAL turns a closed other end into an error instead of a
  // SIGPIPE that kills the test process.
  void PeerWrites(const std::string& bytes) const {
    EXPECT_EQ(send(peer.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // What the peer has been sent so far, without waiting.
  std::string PeerTakes() const {
    std::string got;
    char buffer[65536];
    // An empty queue, a closed peer and an error all end the loop alike; the caller sees only the
    // bytes taken.
    for (ssize_t n; (n = recv(peer.Get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      got.append(buffer, static_cast<size_t>(n));
    return got;
  }
  UniqueFd ours;
  UniqueFd peer;
};

TEST(BlockSocketTest, ReadsABlockAsItsBytesComeAndNothingOfTheNext) {
  Pair pair;
  BlockSocket wire(pair.ours.Get());
  wire.StartRead(BlockHeader::kAnySize);
  EXPECT_EQ(wire.ReceiveHeader(), Status::kWaitReadable);
  const std::string header = Header(0xDB02, 5);
  // Sends all but the last header byte singly. The total stays at the header's own size meanwhile,
  // because the body size is not known yet.
  for (size_t i = 0; i + 1 < header.size(); ++i) {
    pair.PeerWrites(header.substr(i, 1));
    EXPECT_EQ(wire.ReceiveHeader(), Status::kWaitReadable) << i;
    EXPECT_EQ(wire.ReadDone(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(wire.ReadTotal(), BlockHeaderSize);
  }
  // One write carries the last header byte, the 5-byte body and 3 bytes of a following block. The
  // total then becomes 8 + 5 = 13, and the 3 extra bytes must still be in the socket at the end,
  // although the body buffer had room for them.
  pair.PeerWrites(header.substr(header.size() - 1) + "hello" + "nex");
  ASSERT_EQ(wire.ReceiveHeader(), Status::kDone);
  EXPECT_EQ(wire.Header().signature, 0xDB02);
  EXPECT_EQ(wire.ReadTotal(), BlockHeaderSize + 5);

  char body[100] = {};
  size_t received = 0;
  EXPECT_EQ(wire.ReceiveBody(reinterpret_cast<uint8_t*>(body), sizeof body, &received), Status::kDone);
  EXPECT_EQ(std::string(body, received), "hello");
  EXPECT_TRUE(wire.BodyDone());
  EXPECT_EQ(wire.Holds(), 3u) << "bytes of the next block were taken";
}

TEST(BlockSocketTest, ReadEndsWithWhatStoppedIt) {
  struct Case {
    const char* name;
    std::string sent;  // then the peer closes
    Status header_status;
    Status body_status;  // once what was sent is read
  };
  const Case cases[] = {
      {"peer closes inside the header", Header(0xDA02, 10).substr(0, 3), Status::kClosed, Status::kClosed},
      {"peer closes inside the body", Header(0xDA02, 10) + "abcd", Status::kDone, Status::kClosed},
      {"empty body", Header(0xDA02, 0), Status::kDone, Status::kDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.PeerWrites(c.sent);
    // Closing before the first read loses nothing: a stream socket still delivers what was queued
    // and reports the close after it.
    pair.peer.Reset();
    BlockSocket wire(pair.ours.Get());
    wire.StartRead(BlockHeader::kAnySize);
    ASSERT_EQ(wire.ReceiveHeader(), c.header_status);
    // A row whose header never completes has no body to read, so its body_status is not checked.
    if (c.header_status != Status::kDone) continue;
    uint8_t body[64];
    size_t received = 0;
    Status status;
    // A kDone short of BodyDone means only that some bytes came. With "abcd" of a 10-byte body the
    // loop goes on until the close is met, and ReadDone ends at 8 + 4 = 12.
    while ((status = wire.ReceiveBody(body, sizeof body, &received)) == Status::kDone && !wire.BodyDone()) {
    }
    EXPECT_EQ(status, c.body_status);
    EXPECT_EQ(wire.ReadDone(), static_cast<int64_t>(c.sent.size()));
  }
}

TEST(BlockSocketTest, OversizedBodyIsRefusedFromItsHeader) {
  Pair pair;
  pair.PeerWrites(Header(0xDA02, 100) + std::string(40, 'x'));
  BlockSocket wire(pair.ours.Get());
  wire.StartRead(50);
  testing::ExpectFailure<ESocketConnectionError>([&] { wire.ReceiveHeader(); }, "Invalid data packet");
  EXPECT_EQ(wire.Holds(), 40u) << "the body was read";
}

// Socket calls on a pipe fail with ENOTSOCK, which gives a sure failure without breaking a
// connection.
TEST(BlockSocketTest, FailureKeepsItsErrorNumber) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  BlockSocket wire(read_end.Get());
  wire.StartRead(BlockHeader::kAnySize);
  EXPECT_EQ(wire.ReceiveHeader(), Status::kFailed);
  EXPECT_EQ(wire.Error(), ENOTSOCK);
}

TEST(BlockSocketTest, SendResumesWhereTheSocketStoppedTakingIt) {
  Pair pair;
  const int small = 4096;
  // Keeps the send buffer far below the 1 MiB body, so that Send has to stop part way.
  ASSERT_EQ(setsockopt(pair.ours.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string header = Header(0xDB02, 0);
  std::string body(1 << 20, '\0');
  // The i / 251 term breaks the 256-byte repeat of i * 7: offsets 0 and 256 hold 0 and 1. A resend
  // from a wrong offset therefore shows up.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  // The empty middle piece has to be stepped over without ending the send. The pieces point into
  // header and body, which must stay unchanged until Send is done.
  const iovec pieces[BlockSocket::kMaxPieces] = {
      {header.data(), header.size()}, {nullptr, 0}, {body.data(), body.size()}};
  BlockSocket wire(pair.ours.Get());
  wire.StartSend(pieces, 3);
  EXPECT_EQ(wire.SendTotal(), static_cast<int64_t>(header.size() + body.size()));

  std::string received;
  bool waited = false;
  for (Status status; (status = wire.Send()) != Status::kDone;) {
    ASSERT_EQ(status, Status::kWaitWritable);
    waited = true;
    EXPECT_LT(wire.SendDone(), wire.SendTotal());
    // Draining the peer makes room for the next Send; without it the loop would never end.
    received += pair.PeerTakes();
    EXPECT_LE(static_cast<int64_t>(received.size()), wire.SendDone());
  }
  received += pair.PeerTakes();
  EXPECT_TRUE(waited) << "the socket took the whole block at once";
  EXPECT_EQ(wire.SendDone(), wire.SendTotal());
  EXPECT_TRUE(received == header + body) << "the bytes received differ from the pieces'";

  // Pieces that are all empty send nothing and are done at once.
  const iovec empty[2] = {{header.data(), 0}, {nullptr, 0}};
  // Starting again on the same object also resets the totals of the finished send.
  wire.StartSend(empty, 2);
  EXPECT_EQ(wire.Send(), Status::kDone);
  EXPECT_EQ(wire.SendTotal(), 0);
  EXPECT_EQ(pair.PeerTakes(), "");
}

}  // namespace
}  // namespace tarnwick
