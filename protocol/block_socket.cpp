/*
 * Moves blocks through a stream socket in resumable steps. On the way in, StartRead clears the
 * progress, ReceiveHeader gathers and checks the header, and ReceiveBody puts the rest into the
 * caller's memory; read_done_ counts header and body bytes together and tells each step where to
 * go on. On the way out, StartSend takes over the piece list and Send trims it as the kernel
 * accepts bytes. A step that ends in a wait status keeps its progress, so the same call is
 * repeated once the socket is ready.
 */
#include "protocol/block_socket.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <optional>

#include "base/retry.h"

namespace tarnwick {

namespace {

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

}  // namespace

size_t BlockSocket::Holds() const noexcept {
  int waiting = 0;
  if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return static_cast<size_t>(waiting);
}

// `count` must be at least 1: recv returns 0 for an empty request too, which would be taken for
// the peer's close. Both callers see to that.
BlockSocket::Status BlockSocket::Receive(uint8_t* into, size_t count, size_t* received) {
  assert(fd_ >= 0);
  *received = 0;
  const ssize_t n = RetryOnInterrupt([&] { return recv(fd_, into, count, MSG_DONTWAIT); });
  if (n > 0) {
    *received = static_cast<size_t>(n);
    read_done_ += n;
    return Status::kDone;
  }
  if (n == 0) return Status::kClosed;
  if (WouldBlock(errno)) return Status::kWaitReadable;
  error_ = errno;
  return Status::kFailed;
}

void BlockSocket::StartRead(int32_t max_body_size) noexcept {
  assert(max_body_size >= 0 || max_body_size == BlockHeader::kAnySize);
  max_body_size_ = max_body_size;
  header_in_ = false;
  header_ = BlockHeader{};
  read_done_ = 0;
}

BlockSocket::Status BlockSocket::ReceiveHeader() {
  while (!header_in_) {
    // The signature is taken alone and judged before anything after it is
    // read: a stranger's bytes stay where they are.
    constexpr size_t kSignatureBytes = 4;
    const auto have = static_cast<size_t>(read_done_);
    // With nothing in it asks for 4 bytes, after a short read of 3 for 1 more, and with 6 in for 8
    // - 6 = 2. It stops at the header's end, so the body stays in the socket for ReceiveBody.
    const size_t want = (have < kSignatureBytes ? kSignatureBytes : BlockHeaderSize) - have;
    size_t received = 0;
    const Status status = Receive(header_bytes_ + have, want, &received);
    if (status != Status::kDone) return status;
    if (std::optional<BlockHeader> header = BlockHeader::Parse(header_bytes_, have + received, max_body_size_)) {
      header_ = *header;
      header_in_ = true;
    }
  }
  return Status::kDone;
}

const BlockHeader& BlockSocket::Header() const noexcept {
  assert(header_in_);
  return header_;
}

int64_t BlockSocket::ReadTotal() const noexcept {
  // Summed in 64 bits: a body of 2147483647 bytes makes a total of 2147483655, too large for
  // int32_t.
  return int64_t{BlockHeaderSize} + (header_in_ ? header_.body_size : 0);
}

BlockSocket::Status BlockSocket::ReceiveBody(uint8_t* into, size_t count, size_t* received) {
  assert(header_in_);
  *received = 0;
  // With a 10-byte body and read_done_ at 15, 18 - 15 = 3 bytes are left, so a `count` of 100
  // becomes 3. Bytes beyond that belong to the next block.
  count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), ReadTotal() - read_done_));
  if (count == 0) return Status::kDone;
  return Receive(into, count, received);
}

void BlockSocket::StartSend(const iovec* pieces, int count) noexcept {
  assert(count >= 0 && count <= kMaxPieces && (count == 0 || pieces != nullptr));
  piece_count_ = 0;
  next_piece_ = 0;
  send_done_ = 0;
  send_total_ = 0;
  // Nothing at all to send must not reach sendmsg, whose 0 would say
  // nothing about the peer.
  for (int i = 0; i < count; ++i) {
    if (pieces[i].iov_len == 0) continue;
    // Copied because Send changes the entries; the caller's array may go once StartSend returns,
    // but not the bytes it points to.
    pieces_[piece_count_++] = pieces[i];
    send_total_ += static_cast<int64_t>(pieces[i].iov_len);
  }
}

BlockSocket::Status BlockSocket::Send() {
  assert(fd_ >= 0 || next_piece_ == piece_count_);
  while (next_piece_ < piece_count_) {
    msghdr message{};
    message.msg_iov = pieces_ + next_piece_;
    message.msg_iovlen = static_cast<size_t>(piece_count_ - next_piece_);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t sent = RetryOnInterrupt([&] { return sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent < 0) {
      if (WouldBlock(errno)) return Status::kWaitWritable;
      error_ = errno;
      return Status::kFailed;
    }
    // A stream socket takes at least a byte of a non-empty send; none at all
    // is read as the connection gone rather than spun on.
    if (sent == 0) return Status::kClosed;
    send_done_ += sent;
    // With pieces of 8, 20 and 100 bytes and 30 sent, the first two are passed over and 2 remain;
    // the third then starts 2 bytes further on with 98 left.
    for (; next_piece_ < piece_count_ && static_cast<size_t>(sent) >= pieces_[next_piece_].iov_len; ++next_piece_)
      sent -= static_cast<ssize_t>(pieces_[next_piece_].iov_len);
    if (next_piece_ < piece_count_) {
      iovec& piece = pieces_[next_piece_];
      piece.iov_base = static_cast<uint8_t*>(piece.iov_base) + sent;
      piece.iov_len -= static_cast<size_t>(sent);
    }
  }
  return Status::kDone;
}

}  // namespace tarnwick
