#ifndef TARNWICK_SERVER_BLOCK_CHANNEL_H_
#define TARNWICK_SERVER_BLOCK_CHANNEL_H_

#include <cstdint>

#include "protocol/data_block.h"
#include "protocol/ref_counted.h"

namespace tarnwick {

// How long a client may take over its side of a call.
struct ChannelLimits {
  // Larger request bodies are refused from their header.
  int32_t max_request_bytes = 1 << 20;
  // A request must be in within the grace plus one second for every
  // `request_min_rate` bytes of it, counted from its first byte.
  int request_grace_ms = 20000;
  int32_t request_min_rate = 500;
  // And no wait for the next bytes of a request may pass this.
  int request_wait_ms = 30000;
  // A reply fails when the client takes none of it for this long; however
  // slowly it reads, it gets the whole reply while it keeps reading.
  int send_timeout_ms = 60000;
};

// The server's side of one accepted connection: whole requests in, whole
// replies out, under ChannelLimits. A request's memory grows with the
// bytes that arrived, never with the size its header announces. Does not
// own the descriptor; a shutdown of it from another thread ends any wait.
class BlockChannel {
 public:
  BlockChannel(int fd, ChannelLimits limits);

  // Waits up to `timeout_ms` for a request to begin: kClosed when the
  // client closed the connection in between, kIdle when it stayed silent.
  enum class Wait { kRequest, kClosed, kIdle };
  Wait AwaitRequest(int timeout_ms) const;

  // Reads one whole request. Raises ESocketConnectionError ("Invalid data
  // packet", a time-out saying how far the request got, or a socket error).
  RefPtr<IDataBlock> ReadRequest();

  // Writes one reply; a SharingBlock's shared run leaves from where it lies.
  // Raises ESocketConnectionError when the client goes or stops taking
  // bytes, saying how many got through.
  void Send(const RefPtr<IDataBlock>& block);

 private:
  // Receives what is there, up to `count` bytes, waiting until `deadline_ms`
  // (steady clock) at most; returns the count, 0 never (raises instead).
  size_t Receive(uint8_t* into, size_t count, int64_t deadline_ms, int64_t done, int64_t total);

  const int fd_;
  const ChannelLimits limits_;
};

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_BLOCK_CHANNEL_H_
