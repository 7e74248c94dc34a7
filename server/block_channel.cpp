#include "server/block_channel.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "protocol/byte_buffer.h"
#include "protocol/exceptions.h"
#include "server/sharing_block.h"

namespace tarnwick {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t LittleEndian32(const uint8_t* bytes) {
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

// Waits for `events` until `deadline_ms`; false once it has passed.
bool WaitUntilReady(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - NowMs();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int n = poll(&entry, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the transfer itself report it
  }
}

}  // namespace

BlockChannel::BlockChannel(int fd, ChannelLimits limits) : fd_(fd), limits_(limits) {}

BlockChannel::Wait BlockChannel::AwaitRequest(int timeout_ms) const {
  pollfd ready{fd_, POLLIN, 0};
  int n;
  do {
    n = poll(&ready, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Wait::kIdle;
  // An orderly close between requests is the normal end of a connection.
  char byte;
  if (recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return Wait::kClosed;
  return Wait::kRequest;  // data, or a failure that reading reports
}

size_t BlockChannel::Receive(uint8_t* into, size_t count, int64_t deadline_ms, int64_t done, int64_t total) {
  for (;;) {
    const ssize_t n = recv(fd_, into, count, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) throw ESocketConnectionError("Error reading from socket");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw ESocketConnectionError(Format("Error reading from socket: %s", std::strerror(errno)));
    if (!WaitUntilReady(fd_, POLLIN, deadline_ms))
      throw ESocketConnectionError(Format("Timed out reading from socket: %lld of %lld bytes of a request in time",
                                          static_cast<long long>(done), static_cast<long long>(total)));
  }
}

RefPtr<IDataBlock> BlockChannel::ReadRequest() {
  const int64_t start = NowMs();
  const int64_t rate = std::max<int32_t>(limits_.request_min_rate, 1);
  auto deadline = [&](int64_t done) {
    return std::min(start + limits_.request_grace_ms + done * 1000 / rate, NowMs() + limits_.request_wait_ms);
  };

  uint8_t header[BlockHeaderSize];
  for (size_t have = 0; have < sizeof header;)
    have += Receive(header + have, sizeof header - have, deadline(static_cast<int64_t>(have)),
                    static_cast<int64_t>(have), BlockHeaderSize);
  const int32_t signature = LittleEndian32(header);
  CheckSignature(signature);
  const int32_t body_size = LittleEndian32(header + 4);
  if (body_size < 0 || body_size > limits_.max_request_bytes) throw ESocketConnectionError("Invalid data packet");

  // The buffer grows only by what the socket holds: a header that announces
  // megabytes followed by one byte costs one byte.
  RefPtr<ByteBuffer> bytes = ByteBuffer::Create(BlockHeaderSize);
  if (!bytes) throw EStreamError("Out of memory while expanding memory stream");
  std::memcpy(bytes->Data(), header, sizeof header);
  const int64_t total = int64_t{BlockHeaderSize} + body_size;
  size_t have = BlockHeaderSize;
  while (static_cast<int64_t>(have) < total) {
    const int64_t done = static_cast<int64_t>(have);
    if (!WaitUntilReady(fd_, POLLIN, deadline(done)))
      throw ESocketConnectionError(Format("Timed out reading from socket: %lld of %lld bytes of a request in time",
                                          static_cast<long long>(done), static_cast<long long>(total)));
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 1) waiting = 1;
    const size_t want = static_cast<size_t>(std::min<int64_t>(waiting, total - done));
    if (!bytes->Resize(have + want)) throw EStreamError("Out of memory while expanding memory stream");
    const size_t got = Receive(bytes->Data() + have, want, deadline(done), done, total);
    have += got;
    bytes->Resize(have);
  }
  return RefPtr<IDataBlock>(new TDataBlock(std::move(bytes)));
}

void BlockChannel::Send(const RefPtr<IDataBlock>& block) {
  auto* sharing = dynamic_cast<SharingBlock*>(block.get());
  const RefPtr<IDataBlock>& fields = sharing ? sharing->Fields() : block;
  const uint8_t* tail = sharing ? sharing->TailData() : nullptr;
  const int32_t tail_size = sharing ? sharing->TailSize() : 0;
  uint8_t* raw = fields->RawMemory();
  const int32_t inner_body = fields->BodySize();
  if (tail_size > INT32_MAX - inner_body) throw ESocketConnectionError("Invalid data packet");
  uint8_t header[BlockHeaderSize];
  std::memcpy(header, raw, sizeof header);
  const auto body_size = static_cast<uint32_t>(inner_body + tail_size);
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(body_size >> (8 * i));

  iovec pieces[3] = {{header, sizeof header},
                     {raw + BlockHeaderSize, static_cast<size_t>(inner_body)},
                     {const_cast<uint8_t*>(tail), static_cast<size_t>(tail_size)}};
  iovec* next = pieces;
  int count = tail_size > 0 ? 3 : 2;
  const int64_t total = int64_t{BlockHeaderSize} + body_size;
  int64_t sent_so_far = 0;
  while (count > 0 && next->iov_len == 0) ++next, --count;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      sent_so_far += sent;
      for (; count > 0 && static_cast<size_t>(sent) >= next->iov_len; ++next, --count)
        sent -= static_cast<ssize_t>(next->iov_len);
      if (count > 0) {
        next->iov_base = static_cast<uint8_t*>(next->iov_base) + sent;
        next->iov_len -= static_cast<size_t>(sent);
      }
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw ESocketConnectionError(Format("Error writing to socket: %s (%lld of %lld bytes sent)", std::strerror(errno),
                                          static_cast<long long>(sent_so_far), static_cast<long long>(total)));
    // The clock restarts with every byte taken: only a client that takes
    // nothing for the whole time-out is cut.
    if (!WaitUntilReady(fd_, POLLOUT, NowMs() + limits_.send_timeout_ms))
      throw ESocketConnectionError(
          Format("Timed out writing to socket: nothing taken for %d ms (%lld of %lld bytes sent)",
                 limits_.send_timeout_ms, static_cast<long long>(sent_so_far), static_cast<long long>(total)));
  }
}

}  // namespace tarnwick
