#include "server/block_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "protocol/exceptions.h"

namespace tarnwick {
namespace {

constexpr int32_t kReply = 0xDB02;

RefPtr<IDataBlock> PatternBlock(int32_t body_size) {
  RefPtr<IDataBlock> block = NewDataBlock();
  block->SetBodySize(body_size);
  uint8_t* body = block->RawMemory() + block->ReservedBytes();
  for (int32_t i = 0; i < body_size; ++i) body[i] = static_cast<uint8_t>(i * 7 + i / 251);
  block->WriteSignature(kReply);
  return block;
}

std::string WireBytes(const RefPtr<IDataBlock>& block) {
  return {reinterpret_cast<const char*>(block->RawMemory()),
          static_cast<size_t>(block->BodySize() + block->ReservedBytes())};
}

// Reads up to `count` bytes (to the end when the connection ends first).
std::string ReadUpTo(int fd, size_t count, size_t piece) {
  std::string got;
  char buffer[4096];
  while (got.size() < count) {
    const ssize_t n = recv(fd, buffer, std::min({piece, sizeof buffer, count - got.size()}), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// A channel over one end of a loopback connection whose two socket buffers
// are small, so that a large reply leaves in many short writes and stalls
// as soon as the peer stops reading.
class Loopback {
 public:
  Loopback() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    client_.open(asio::ip::tcp::v4());
    client_.set_option(asio::socket_base::receive_buffer_size(4096));
    client_.connect(acceptor_.local_endpoint());
    acceptor_.accept(server_);
    server_.set_option(asio::socket_base::send_buffer_size(4096));
  }

  // What the peer's thread may do besides reading.
  struct Peer {
    int fd;
    std::function<void()> close_channel;
    std::function<void()> vanish;  // closes with bytes unread: a reset
  };

  // Sends `block` while `peer` runs on a thread of its own; the channel's
  // deadline is watched meanwhile. Returns the failure's message, empty
  // when the send completed.
  std::string Send(const RefPtr<IDataBlock>& block, ChannelLimits limits, const std::function<void(Peer&)>& peer) {
    BlockChannel channel(server_, limits);
    Peer handle{client_.native_handle(), [&] { asio::post(io_, [&] { channel.Close("Server stopping"); }); },
                [&] {
                  asio::error_code ignored;
                  client_.set_option(asio::socket_base::linger(true, 0), ignored);
                  client_.close(ignored);
                }};
    std::thread peer_thread([&] { peer(handle); });
    std::string failure;
    asio::co_spawn(io_, channel.Watch(), [](const std::exception_ptr&) {});
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { co_await channel.Send(block); },
        [&](const std::exception_ptr& raised) {
          if (raised) {
            try {
              std::rethrow_exception(raised);
            } catch (const ESocketConnectionError& e) {
              failure = e.Message();
            }
          }
          channel.Close("done");  // stops Watch
        });
    io_.run();
    // Whatever the peer still waits for ends with the connection.
    asio::error_code ignored;
    server_.shutdown(asio::socket_base::shutdown_both, ignored);
    peer_thread.join();
    return failure;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket client_{io_};
  asio::ip::tcp::socket server_{io_};
};

// "<done> of <total> bytes sent" at the end of a failure, or {-1, -1}.
std::pair<long long, long long> SentFigures(const std::string& message) {
  const size_t open = message.rfind('(');
  long long done = -1;
  long long total = -1;
  if (open == std::string::npos ||
      std::sscanf(message.c_str() + open, "(%lld of %lld bytes sent)", &done, &total) != 2)  // NOLINT(cert-err34-c)
    return {-1, -1};
  return {done, total};
}

TEST(BlockChannelSendTest, ReplyArrivesWholeThroughShortWrites) {
  // A reader that takes a few hundred bytes at a time: the socket takes the
  // reply in many short writes, each resuming inside the body.
  const RefPtr<IDataBlock> block = PatternBlock(1 << 20);
  const std::string expected = WireBytes(block);
  std::string received;
  Loopback loopback;
  const std::string failure = loopback.Send(
      block, ChannelLimits{}, [&](Loopback::Peer& peer) { received = ReadUpTo(peer.fd, expected.size(), 300); });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the bytes received differ from the block's";
}

TEST(BlockChannelSendTest, SendThatCannotFinishSaysHowFarItGot) {
  // 8 MiB: far more than the two small socket buffers hold.
  const RefPtr<IDataBlock> block = PatternBlock(8 << 20);
  const long long total = static_cast<long long>(WireBytes(block).size());
  constexpr size_t kTakenFirst = 100000;
  struct Case {
    const char* name;
    int send_timeout_ms;
    // After the peer read kTakenFirst bytes; it reads no more.
    std::function<void(Loopback::Peer&)> then;
    const char* message_start;
  };
  const Case cases[] = {
      {"peer stops reading", 200, [](Loopback::Peer&) {}, "Timed out writing to socket: nothing taken for 200 ms ("},
      {"peer goes away", 60000, [](Loopback::Peer& peer) { peer.vanish(); }, "Error writing to socket: "},
      {"channel closed", 60000, [](Loopback::Peer& peer) { peer.close_channel(); }, "Server stopping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback loopback;  // a connection of its own
    ChannelLimits limits;
    limits.send_timeout_ms = c.send_timeout_ms;
    size_t taken = 0;
    const std::string failure = loopback.Send(block, limits, [&](Loopback::Peer& peer) {
      taken = ReadUpTo(peer.fd, kTakenFirst, 4096).size();
      c.then(peer);
    });
    EXPECT_EQ(taken, kTakenFirst);
    EXPECT_TRUE(failure.starts_with(c.message_start)) << failure;
    if (std::string(c.message_start) == "Server stopping") {
      EXPECT_EQ(failure, "Server stopping");
      continue;
    }
    // What got through: at least what the peer read, never the whole.
    const auto [done, whole] = SentFigures(failure);
    EXPECT_EQ(whole, total) << failure;
    EXPECT_GE(done, static_cast<long long>(kTakenFirst)) << failure;
    EXPECT_LT(done, total) << failure;
  }
}

}  // namespace
}  // namespace tarnwick
