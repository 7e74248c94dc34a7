#include "server/block_channel.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "base/byte_buffer.h"
#include "base/retry.h"
#include "protocol/exceptions.h"
#include "server/sharing_block.h"

namespace tarnwick {

namespace {

std::string RequestLate(int64_t done, int64_t total) {
  return Format("Timed out reading from socket: %lld of %lld bytes of a request in time", static_cast<long long>(done),
                static_cast<long long>(total));
}

}  // namespace

BlockChannel::BlockChannel(asio::ip::tcp::socket& socket, ChannelLimits limits)
    : socket_(socket), limits_(limits), timer_(socket.get_executor()) {}

void BlockChannel::SetDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  // Watch sleeps until the old deadline; an earlier one wakes it to re-arm.
  if (deadline < timer_.expiry()) timer_.cancel();
}

int64_t BlockChannel::Taken() const {
  // Bytes written but not yet acknowledged by the peer.
  int queued = 0;
  if (ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) queued = 0;
  return written_ - queued;
}

bool BlockChannel::TookMore() {
  const int64_t taken = Taken();
  if (taken <= taken_) return false;
  taken_ = taken;
  took_at_ = Clock::now();
  return true;
}

void BlockChannel::Close(std::string reason) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = std::move(reason);
  asio::error_code ignored;
  socket_.cancel(ignored);
  timer_.cancel();
}

asio::awaitable<void> BlockChannel::Watch() {
  while (!closed_) {
    timer_.expires_at(deadline_);
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) break;
    const auto now = Clock::now();
    if (now < deadline_) continue;  // moved, or woken to re-arm
    // A reply that waits for room is late only when the client took
    // nothing: its pace of reading does not matter.
    if (sending_ && TookMore()) {
      deadline_ = took_at_ + std::chrono::milliseconds(limits_.send_timeout_ms);
      continue;
    }
    expired_ = true;
    deadline_ = Clock::time_point::max();
    asio::error_code ignored;
    socket_.cancel(ignored);
  }
}

asio::awaitable<void> BlockChannel::WaitReady(asio::ip::tcp::socket::wait_type what, const std::string& late) {
  if (closed_) throw ESocketConnectionError(close_reason_);
  asio::error_code ec;
  co_await socket_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  if (closed_) throw ESocketConnectionError(close_reason_);
  if (expired_) throw ESocketConnectionError(late);
  // Any other failure is reported by the transfer that follows.
}

asio::awaitable<BlockChannel::Wait> BlockChannel::AwaitRequest(int timeout_ms) {
  // One deadline for the whole wait: a wake-up with nothing to read (a
  // signal, a spurious readiness) waits on for what is left of it.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    SetDeadline(deadline);
    try {
      co_await WaitReady(asio::ip::tcp::socket::wait_read, "");
    } catch (const ESocketConnectionError&) {
      if (closed_) throw;
      expired_ = false;
      co_return Wait::kIdle;
    }
    char byte;
    const ssize_t peeked =
        RetryOnInterrupt([&] { return recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
    // An orderly close between requests is the normal end of a connection.
    if (peeked == 0) co_return Wait::kClosed;
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    co_return Wait::kRequest;  // data, or a failure that reading reports
  }
}

asio::awaitable<size_t> BlockChannel::Receive(uint8_t* into, size_t count, Clock::time_point deadline, int64_t done,
                                              int64_t total) {
  for (;;) {
    const ssize_t n = RetryOnInterrupt([&] { return recv(socket_.native_handle(), into, count, MSG_DONTWAIT); });
    if (n > 0) co_return static_cast<size_t>(n);
    if (n == 0) throw ESocketConnectionError("Error reading from socket");
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw ESocketConnectionError(Format("Error reading from socket: %s", std::strerror(errno)));
    SetDeadline(deadline);
    co_await WaitReady(asio::ip::tcp::socket::wait_read, RequestLate(done, total));
  }
}

asio::awaitable<RefPtr<IDataBlock>> BlockChannel::ReadRequest() {
  const auto start = Clock::now();
  const int64_t rate = std::max<int32_t>(limits_.request_min_rate, 1);
  auto deadline = [&](int64_t done) {
    return std::min(start + std::chrono::milliseconds(limits_.request_grace_ms + done * 1000 / rate),
                    Clock::now() + std::chrono::milliseconds(limits_.request_wait_ms));
  };

  uint8_t header[BlockHeaderSize];
  for (size_t have = 0; have < sizeof header;) {
    const auto done = static_cast<int64_t>(have);
    have += co_await Receive(header + have, sizeof header - have, deadline(done), done, BlockHeaderSize);
  }
  const int32_t body_size = BlockHeader::Parse(header, sizeof header, limits_.max_request_bytes)->body_size;

  // The buffer grows only by what the socket holds: a header that announces
  // megabytes followed by one byte costs one byte.
  RefPtr<ByteBuffer> bytes = ByteBuffer::Create(BlockHeaderSize);
  if (!bytes) ThrowStreamOutOfMemory();
  std::memcpy(bytes->Data(), header, sizeof header);
  const int64_t total = int64_t{BlockHeaderSize} + body_size;
  size_t have = BlockHeaderSize;
  while (static_cast<int64_t>(have) < total) {
    const auto done = static_cast<int64_t>(have);
    int waiting = 0;
    if (ioctl(socket_.native_handle(), FIONREAD, &waiting) != 0 || waiting < 1) {
      SetDeadline(deadline(done));
      co_await WaitReady(asio::ip::tcp::socket::wait_read, RequestLate(done, total));
      if (ioctl(socket_.native_handle(), FIONREAD, &waiting) != 0 || waiting < 1) waiting = 1;
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(waiting, total - done));
    if (!bytes->Resize(have + want)) ThrowStreamOutOfMemory();
    have += co_await Receive(bytes->Data() + have, want, deadline(done), done, total);
    bytes->Resize(have);
  }
  co_return RefPtr<IDataBlock>(new TDataBlock(std::move(bytes)));
}

asio::awaitable<void> BlockChannel::Send(RefPtr<IDataBlock> block) {
  auto* sharing = dynamic_cast<SharingBlock*>(block.get());
  const RefPtr<IDataBlock>& fields = sharing ? sharing->Fields() : block;
  const uint8_t* tail = sharing ? sharing->TailData() : nullptr;
  const int32_t tail_size = sharing ? sharing->TailSize() : 0;
  uint8_t* raw = fields->RawMemory();
  const int32_t inner_body = fields->BodySize();
  if (tail_size > INT32_MAX - inner_body) throw ESocketConnectionError("Invalid data packet");
  const int32_t body_size = inner_body + tail_size;
  uint8_t header[BlockHeaderSize];
  BlockHeader{fields->ReadSignature(), body_size}.Encode(header);

  iovec pieces[3] = {{header, sizeof header},
                     {raw + BlockHeaderSize, static_cast<size_t>(inner_body)},
                     {const_cast<uint8_t*>(tail), static_cast<size_t>(tail_size)}};
  iovec* next = pieces;
  int count = tail_size > 0 ? 3 : 2;
  const int64_t total = int64_t{BlockHeaderSize} + body_size;
  int64_t sent_so_far = 0;
  TookMore();
  took_at_ = Clock::now();  // the clock starts with the reply
  while (count > 0 && next->iov_len == 0) ++next, --count;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent =
        RetryOnInterrupt([&] { return sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent > 0) {
      sent_so_far += sent;
      written_ += sent;
      for (; count > 0 && static_cast<size_t>(sent) >= next->iov_len; ++next, --count)
        sent -= static_cast<ssize_t>(next->iov_len);
      if (count > 0) {
        next->iov_base = static_cast<uint8_t*>(next->iov_base) + sent;
        next->iov_len -= static_cast<size_t>(sent);
      }
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw ESocketConnectionError(Format("Error writing to socket: %s (%lld of %lld bytes sent)", std::strerror(errno),
                                          static_cast<long long>(sent_so_far), static_cast<long long>(total)));
    // The socket makes room only once a share of what it holds has gone, so
    // its wake-ups say little: the clock restarts with every byte the
    // client acknowledged, and Watch looks again before it calls time.
    TookMore();
    SetDeadline(took_at_ + std::chrono::milliseconds(limits_.send_timeout_ms));
    sending_ = true;
    try {
      co_await WaitReady(
          asio::ip::tcp::socket::wait_write,
          Format("Timed out writing to socket: nothing taken for %d ms (%lld of %lld bytes sent)",
                 limits_.send_timeout_ms, static_cast<long long>(sent_so_far), static_cast<long long>(total)));
    } catch (...) {
      sending_ = false;
      throw;
    }
    sending_ = false;
    // Room again means the unsent queue went down: bytes went out to the
    // client, which may take them in before it acknowledges any.
    took_at_ = Clock::now();
  }
}

}  // namespace tarnwick
