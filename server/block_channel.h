#ifndef TARNWICK_SERVER_BLOCK_CHANNEL_H_
#define TARNWICK_SERVER_BLOCK_CHANNEL_H_

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/ref_counted.h"
#include "protocol/block_socket.h"
#include "protocol/data_block.h"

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
  // A reply fails when the client's side acknowledges none of it for this
  // long. A full receiver acknowledges in steps of about a segment, so this
  // must cover one step at the slowest pace to be served.
  int send_timeout_ms = 60000;
};

// The server's side of one accepted connection, on its event loop: whole
// requests in, whole replies out, under ChannelLimits. A request's memory
// grows with the bytes that arrived, never with the size its header
// announces. One deadline covers whatever the connection waits for; Watch
// enforces it. Every member runs on the loop's thread; nothing here takes a
// lock or calls out.
class BlockChannel {
 public:
  using Clock = std::chrono::steady_clock;

  // `socket` must outlive the channel and Watch.
  BlockChannel(asio::ip::tcp::socket& socket, ChannelLimits limits);

  // Runs beside the connection until Close, ending the wait under way once
  // its deadline passes.
  asio::awaitable<void> Watch();

  // Waits up to `timeout_ms` for a request to begin: kClosed when the
  // client closed the connection in between, kIdle when it stayed silent.
  enum class Wait { kRequest, kClosed, kIdle };
  asio::awaitable<Wait> AwaitRequest(int timeout_ms);

  // Reads one whole request. Raises ESocketConnectionError ("Invalid data
  // packet", a time-out saying how far the request got, or a socket error).
  asio::awaitable<RefPtr<IDataBlock>> ReadRequest();

  // Writes one reply; a SharingBlock's shared run leaves from where it lies.
  // Raises ESocketConnectionError when the client goes or acknowledges
  // nothing for the send time-out, saying how many bytes got through.
  asio::awaitable<void> Send(RefPtr<IDataBlock> block);

  // Ends the wait under way and every later one with `reason`, and stops
  // Watch. The socket stays open for its owner to close.
  void Close(std::string reason);
  bool Closed() const { return closed_; }
  const std::string& CloseReason() const { return close_reason_; }

 private:
  // Waits until the socket is ready for `what`; raises the time-out `late`
  // describes when the deadline passes first.
  asio::awaitable<void> WaitReady(asio::ip::tcp::socket::wait_type what, const std::string& late);
  // Waits for what a read step of `wire` needs, by `deadline` at most, or
  // raises its failure.
  asio::awaitable<void> AwaitIn(const BlockSocket& wire, BlockSocket::Status status, Clock::time_point deadline);
  void SetDeadline(Clock::time_point deadline);
  // Bytes of all replies the client's side has acknowledged.
  int64_t Taken() const;
  // Whether the client took more since last asked; when it did, the time
  // is noted.
  bool TookMore();

  asio::ip::tcp::socket& socket_;
  const ChannelLimits limits_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool expired_ = false;
  bool closed_ = false;
  std::string close_reason_;
  bool sending_ = false;
  int64_t written_ = 0;        // reply bytes handed to the socket
  int64_t taken_ = 0;          // of them acknowledged, when last looked at
  Clock::time_point took_at_;  // when that last grew, or the reply began
};

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_BLOCK_CHANNEL_H_
