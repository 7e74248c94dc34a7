#ifndef TARNWICK_PROTOCOL_BLOCK_SOCKET_H_
#define TARNWICK_PROTOCOL_BLOCK_SOCKET_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "protocol/block_header.h"

namespace tarnwick {

// Whole data blocks in and out of one connected stream socket, in steps that
// never wait: each does what the socket allows at once and says what it
// would have to wait for. The waits, their time limits and cancels, and the
// texts of failures belong to the side that drives it (the client's blocking
// transport, the server's event loop), which is why nothing here waits.
//
// The descriptor is borrowed: the socket object of the side that drives this
// owns it and keeps it open while this is used. Any blocking mode will do;
// every call here asks not to wait. An interrupted call is retried.
//
// Reading: StartRead, then ReceiveHeader until kDone (the header is checked
// through BlockHeader::Parse as its bytes come, and raises what Parse
// raises), then ReceiveBody into memory of the caller's until BodyDone().
// Writing: StartSend with the block's pieces, then Send until kDone.
// One block at a time each way; the two ways are independent.
class BlockSocket {
 public:
  enum class Status {
    kDone,          // the step went as far as asked
    kWaitReadable,  // the socket holds nothing more for now
    kWaitWritable,  // the socket takes nothing more for now
    kClosed,        // the peer closed before the block was whole
    kFailed,        // the socket failed; Error() says how
  };
  // A block leaves in at most this many pieces (header, fields, shared tail).
  static constexpr int kMaxPieces = 3;

  explicit BlockSocket(int fd = -1) noexcept : fd_(fd) {}

  int Fd() const noexcept { return fd_; }
  // The errno of the last kFailed.
  int Error() const noexcept { return error_; }
  // Bytes the socket holds ready to be read; 0 also when it cannot say.
  size_t Holds() const noexcept;

  // Begins the next block in; a body announced larger than `max_body_size`
  // (BlockHeader::kAnySize: no bound) is refused from its header.
  void StartRead(int32_t max_body_size) noexcept;
  Status ReceiveHeader();
  // Only once ReceiveHeader gave kDone.
  const BlockHeader& Header() const noexcept;
  // Receives into `into` what the socket holds of the body, up to `count`
  // bytes and never past its end; `*received` is what came (0 unless kDone).
  Status ReceiveBody(uint8_t* into, size_t count, size_t* received);
  bool BodyDone() const noexcept { return read_done_ >= ReadTotal(); }
  // Bytes of the block in, header included, of ReadTotal(): the header's
  // size until the header is in, then the whole block's.
  int64_t ReadDone() const noexcept { return read_done_; }
  int64_t ReadTotal() const noexcept;

  // Begins sending the bytes of `pieces` in order; empty pieces are allowed.
  // The bytes must stay in place until Send gives kDone or the send is
  // given up.
  void StartSend(const iovec* pieces, int count) noexcept;
  // Sends what the socket takes; kDone once every byte is out.
  Status Send();
  int64_t SendDone() const noexcept { return send_done_; }
  int64_t SendTotal() const noexcept { return send_total_; }

 private:
  // One receive of up to `count` bytes; `*received` is what came.
  Status Receive(uint8_t* into, size_t count, size_t* received);

  int fd_;
  int error_ = 0;

  int32_t max_body_size_ = BlockHeader::kAnySize;
  uint8_t header_bytes_[BlockHeaderSize] = {};
  bool header_in_ = false;
  BlockHeader header_;
  int64_t read_done_ = 0;

  iovec pieces_[kMaxPieces] = {};
  int next_piece_ = 0;
  int piece_count_ = 0;
  int64_t send_done_ = 0;
  int64_t send_total_ = 0;
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_BLOCK_SOCKET_H_
