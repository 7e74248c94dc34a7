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

asio::awaitable<void> BlockChannel::AwaitIn(const BlockSocket& wire, BlockSocket::Status status,
                                            Clock::time_point deadline) {
  switch (status) {
    case BlockSocket::Status::kDone:
      co_return;
    case BlockSocket::Status::kClosed:
      throw ESocketConnectionError("Error reading from socket");
    case BlockSocket::Status::kFailed:
      throw ESocketConnectionError(Format("Error reading from socket: %s", std::strerror(wire.Error())));
    default:
      SetDeadline(deadline);
      co_await WaitReady(asio::ip::tcp::socket::wait_read, RequestLate(wire.ReadDone(), wire.ReadTotal()));
  }
}

asio::awaitable<RefPtr<IDataBlock>> BlockChannel::ReadRequest() {
  const auto start = Clock::now();
  const int64_t rate = std::max<int32_t>(limits_.request_min_rate, 1);
  auto deadline = [&](int64_t done) {
    return std::min(start + std::chrono::milliseconds(limits_.request_grace_ms + done * 1000 / rate),
                    Clock::now() + std::chrono::milliseconds(limits_.request_wait_ms));
  };

  BlockSocket wire(socket_.native_handle());
  wire.StartRead(limits_.max_request_bytes);
  for (BlockSocket::Status status; (status = wire.ReceiveHeader()) != BlockSocket::Status::kDone;)
    co_await AwaitIn(wire, status, deadline(wire.ReadDone()));

  // The buffer grows only by what the socket holds: a header that announces
  // megabytes followed by one byte costs one byte.
  RefPtr<ByteBuffer> bytes = ByteBuffer::Create(BlockHeaderSize);
  if (!bytes) ThrowStreamOutOfMemory();
  wire.Header().Encode(bytes->Data());
  while (!wire.BodyDone()) {
    const int64_t done = wire.ReadDone();
    const Clock::time_point by = deadline(done);
    size_t waiting = wire.Holds();
    if (waiting == 0) {
      co_await AwaitIn(wire, BlockSocket::Status::kWaitReadable, by);
      waiting = std::max<size_t>(wire.Holds(), 1);
    }
    const auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(waiting), wire.ReadTotal() - done));
    if (!bytes->Resize(static_cast<size_t>(done) + want)) ThrowStreamOutOfMemory();
    size_t received = 0;
    for (BlockSocket::Status status;
         (status = wire.ReceiveBody(bytes->Data() + done, want, &received)) != BlockSocket::Status::kDone;)
      co_await AwaitIn(wire, status, by);
    bytes->Resize(static_cast<size_t>(done) + received);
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
  uint8_t header[BlockHeaderSize];
  BlockHeader{fields->ReadSignature(), inner_body + tail_size}.Encode(header);

  const iovec pieces[3] = {{header, sizeof header},
                           {raw + BlockHeaderSize, static_cast<size_t>(inner_body)},
                           {const_cast<uint8_t*>(tail), static_cast<size_t>(tail_size)}};
  BlockSocket wire(socket_.native_handle());
  wire.StartSend(pieces, 3);
  TookMore();
  took_at_ = Clock::now();  // the clock starts with the reply
  for (;;) {
    const int64_t before = wire.SendDone();
    const BlockSocket::Status status = wire.Send();
    written_ += wire.SendDone() - before;
    if (status == BlockSocket::Status::kDone) break;
    const auto sent = static_cast<long long>(wire.SendDone());
    const auto total = static_cast<long long>(wire.SendTotal());
    if (status != BlockSocket::Status::kWaitWritable) {
      const int code = status == BlockSocket::Status::kFailed ? wire.Error() : EPIPE;
      throw ESocketConnectionError(
          Format("Error writing to socket: %s (%lld of %lld bytes sent)", std::strerror(code), sent, total));
    }
    // The socket makes room only once a share of what it holds has gone, so
    // its wake-ups say little: the clock restarts with every byte the
    // client acknowledged, and Watch looks again before it calls time.
    TookMore();
    SetDeadline(took_at_ + std::chrono::milliseconds(limits_.send_timeout_ms));
    sending_ = true;
    try {
      co_await WaitReady(asio::ip::tcp::socket::wait_write,
                         Format("Timed out writing to socket: nothing taken for %d ms (%lld of %lld bytes sent)",
                                limits_.send_timeout_ms, sent, total));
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
