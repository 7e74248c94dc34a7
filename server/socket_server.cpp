#include "server/socket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "base/retry.h"
#include "base/unique_fd.h"
#include "protocol/data_block_interpreter.h"
#include "protocol/exceptions.h"
#include "protocol/send_data_block.h"
#include "server/log_budget.h"
#include "server/server_log.h"
#include "server/sharing_block.h"

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept beside the connections: standard streams, the listening
// socket, the loop's own, the served file while it is compressed.
constexpr int kSpareDescriptors = 16;

// Replies are collected while a call runs and sent by the loop once it has
// returned; the served object never calls back, so nothing here waits for
// a reply.
class ConnectionSender : public ISendDataBlock {
 public:
  RefPtr<IDataBlock> Transmit(const RefPtr<IDataBlock>& block, bool) override {
    replies_.push_back(block);
    return nullptr;
  }
  std::vector<RefPtr<IDataBlock>> Take() { return std::exchange(replies_, {}); }

 private:
  std::vector<RefPtr<IDataBlock>> replies_;
};

// How long after connecting or after a reply a client waiting for its next
// call counts as still in its conversation rather than idle.
constexpr std::chrono::seconds kInConversation{1};

// accept() failures that concern only the connection at hand; any other
// (no descriptors, no memory) would recur at once.
bool PassingAcceptError(int code) { return code == EAGAIN || code == ECONNABORTED || code == EPROTO; }

}  // namespace

struct SocketServer::Connection {
  Connection(asio::ip::tcp::socket accepted, ChannelLimits limits)
      : socket(std::move(accepted)), channel(socket, limits) {}
  asio::ip::tcp::socket socket;
  BlockChannel channel;
  asio::ip::address address;
  std::string peer;
  // Since when it waits for or receives a request; max while a call is
  // served or its reply sent.
  Clock::time_point waiting_since = Clock::time_point::max();
  bool between_requests = false;  // and not yet inside the next one
  // Since it connected or last received the file; and whether it is
  // sending a reply now.
  Clock::time_point holding_since = Clock::now();
  bool sending = false;
  // When it connected, and when its last reply went out: a client sends its
  // first request right after connecting, and pauses briefly between calls.
  const Clock::time_point connected_at = Clock::now();
  Clock::time_point answered_at = Clock::time_point::min();
  std::list<std::shared_ptr<Connection>>::iterator position;
};

SocketServer::SocketServer(SocketServerOptions options, RefPtr<Cancellation> stop,
                           std::shared_ptr<PayloadCache> payload, const ClassCatalog& classes)
    : options_(std::move(options)),
      stop_(std::move(stop)),
      payload_(std::move(payload)),
      classes_(classes),
      max_connections_(options_.max_connections),
      calls_(static_cast<size_t>(std::max(options_.call_threads, 1))),
      stop_wake_(stop_, [this](const std::exception_ptr&) { asio::post(loop_, [this] { Shutdown(); }); }) {
  assert(stop_);
}

SocketServer::~SocketServer() {
  try {
    Stop();
    // Runs the stop, and ends whatever Run left, before the loop goes.
    loop_.restart();
    loop_.run();
  } catch (const std::exception& e) {
    ServerLog("stopping failed: %s", LogSafeText(e.what()).c_str());
  }
  calls_.join();
}

int SocketServer::Listen() {
  in_addr parsed{};
  if (inet_pton(AF_INET, options_.bind_address.c_str(), &parsed) != 1)
    throw Exception(Format("Not an IPv4 address: %s", options_.bind_address.c_str()));
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(ntohl(parsed.s_addr)),
                                         static_cast<uint16_t>(options_.port));
  asio::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) throw Exception(Format("Cannot create socket: %s", ec.message().c_str()));
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(options_.backlog, ec);
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec)
    throw Exception(
        Format("Cannot listen on %s:%d: %s", options_.bind_address.c_str(), options_.port, ec.message().c_str()));

  // Each connection holds a descriptor: the soft limit is raised as far as
  // the hard one allows, and the connection limit lowered to what fits.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const auto wanted = static_cast<rlim_t>(options_.max_connections) + kSpareDescriptors;
    if (limit.rlim_cur < wanted) {
      rlimit raised{std::min(wanted, limit.rlim_max), limit.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur < wanted) {
      max_connections_ = static_cast<int>(std::max<rlim_t>(limit.rlim_cur, kSpareDescriptors + 1) - kSpareDescriptors);
      ServerLog("serving at most %d connections: the descriptor limit is %llu", max_connections_,
                static_cast<unsigned long long>(limit.rlim_cur));
    }
  }
  return acceptor_.local_endpoint().port();
}

void StopServing(Cancellation& stop) { stop.Cancel(std::make_exception_ptr(Exception("The server is stopping"))); }

void SocketServer::Stop() { StopServing(*stop_); }

void SocketServer::Shutdown() {
  asio::error_code ignored;
  acceptor_.close(ignored);
  ended_.cancel();
  tick_.cancel();
  for (auto& connection : connections_) connection->channel.Close("server stopping");
}

void SocketServer::Run() {
  assert(acceptor_.is_open());
  asio::co_spawn(loop_, Accept(), [](const std::exception_ptr& failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ServerLog("accepting failed: %s", LogSafeText(e.what()).c_str());
    }
  });
  asio::co_spawn(loop_, Tick(), asio::detached);
  loop_.run();
}

asio::awaitable<void> SocketServer::Tick() {
  while (!stop_->Cancelled()) {
    ReportDroppedLogLines();
    tick_.expires_after(std::chrono::seconds(1));
    asio::error_code ignored;
    co_await tick_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

bool SocketServer::MakeRoom(const asio::ip::address* address, const char* why) {
  Connection* oldest = nullptr;
  for (auto& connection : connections_) {
    if (connection->channel.Closed() || connection->waiting_since == Clock::time_point::max()) continue;
    if (address && connection->address != *address) continue;
    // One whose next request is already here is not idle, just not yet run.
    asio::error_code ec;
    if (connection->between_requests && (connection->socket.available(ec) > 0 || ec)) continue;
    // Nor is one just answered or, for a full server, just connected, which
    // is still in its conversation: else clients that keep the server busy
    // would evict it between two calls or before its first. A newcomer to a
    // full server waits in the listen queue meanwhile; one past its
    // address's limit is already accepted, and that address's fresh
    // connections make room for it.
    const Clock::time_point spoke_at =
        address ? connection->answered_at : std::max(connection->connected_at, connection->answered_at);
    if (connection->between_requests && spoke_at > Clock::now() - kInConversation) continue;
    if (!oldest || connection->waiting_since < oldest->waiting_since) oldest = connection.get();
  }
  if (!oldest) return false;
  oldest->channel.Close(why);
  return true;
}

bool SocketServer::OwesRoom(const Connection& connection) const {
  if (room_wanted_since_ == Clock::time_point::max() || connection.holding_since >= room_wanted_since_) return false;
  for (const auto& other : connections_)
    if (other.get() != &connection && !other->channel.Closed() && !other->sending &&
        other->holding_since < connection.holding_since)
      return false;
  return true;
}

asio::awaitable<void> SocketServer::AwaitAnEnd(std::chrono::milliseconds timeout) {
  if (stop_->Cancelled()) co_return;
  ended_.expires_after(timeout);
  asio::error_code ignored;
  co_await ended_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> SocketServer::Accept() {
  // Under a flood or a shortage the loop passes the same places over and
  // over; their lines appear once a minute at most.
  Clock::time_point full_logged{};
  Clock::time_point shortage_logged{};
  bool shortage_said = false;  // and not yet that it eased
  std::chrono::milliseconds pause{0};
  auto once_a_minute = [](Clock::time_point& last) {
    if (Clock::now() - last < std::chrono::minutes(1)) return false;
    last = Clock::now();
    return true;
  };
  while (!stop_->Cancelled()) {
    asio::error_code ec;
    co_await acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (stop_->Cancelled()) break;
    if (ec) {
      co_await AwaitAnEnd(std::chrono::milliseconds(100));
      continue;
    }
    if (active_.load() >= max_connections_ && !MakeRoom(nullptr, "closed for a newcomer: the server is full")) {
      // Every connection is busy with a call or a reply: newcomers wait in
      // the listen queue, in the order they came, until one ends.
      if (once_a_minute(full_logged))
        ServerLog("all %d connections busy; newcomers wait for one to end", max_connections_);
      // The connection that has gone longest without the file gives way as
      // soon as it is done with its call.
      if (room_wanted_since_ == Clock::time_point::max()) room_wanted_since_ = Clock::now();
      co_await AwaitAnEnd(std::chrono::seconds(1));
      continue;
    }
    room_wanted_since_ = Clock::time_point::max();
    // accept4 itself, not the acceptor's accept: that one compares error
    // categories, and out of descriptors the undefined-behaviour
    // sanitizer's check of their types (which needs a descriptor) reports
    // a false fault.
    UniqueFd accepted(
        RetryOnInterrupt([&] { return accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC); }));
    const int error = errno;
    if (!accepted.Valid() && PassingAcceptError(error)) continue;  // the client gave up meanwhile
    if (!accepted.Valid()) {
      // Out of descriptors or memory: like a full server, a waiting
      // connection makes room, and the newcomer waits until it has.
      if (once_a_minute(shortage_logged)) {
        ServerLog("cannot accept connections: %s; newcomers wait for a connection to end", std::strerror(error));
        shortage_said = true;
      }
      MakeRoom(nullptr, "closed for a newcomer: out of descriptors");
      pause = std::min<std::chrono::milliseconds>(pause == pause.zero() ? std::chrono::milliseconds(50) : pause * 2,
                                                  std::chrono::seconds(1));
      co_await AwaitAnEnd(pause);
      continue;
    }
    if (shortage_said) ServerLog("accepting connections again");
    shortage_said = false;
    pause = pause.zero();
    asio::ip::tcp::socket socket(loop_);
    socket.assign(asio::ip::tcp::v4(), accepted.Get(), ec);  // the listener is IPv4 only
    if (ec) continue;
    accepted.Release();  // the socket owns it now

    const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    const asio::ip::address address = remote.address();
    const std::string peer = address.to_string() + ":" + std::to_string(remote.port());
    if (auto at = per_address_.find(address); at != per_address_.end() &&
                                              at->second >= options_.max_connections_per_address &&
                                              !MakeRoom(&address, "closed for a newcomer from the same address")) {
      ConnectionLog("%s refused: %d connections from its address already", peer.c_str(),
                    options_.max_connections_per_address);
      continue;
    }
    try {
      // What a client that stops reading leaves queued on the server's side;
      // replies stream on regardless, as the bytes in flight are not bounded.
      const int unsent = options_.unsent_bytes;
      setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
      ChannelLimits limits = options_.channel;
      limits.request_wait_ms = options_.idle_timeout_ms;  // silence inside a request is no better than between them
      auto connection = std::make_shared<Connection>(std::move(socket), limits);
      connection->address = address;
      connection->peer = peer;
      connections_.push_front(connection);
      connection->position = connections_.begin();
      ++per_address_[connection->address];
      ++active_;
      asio::co_spawn(loop_, Serve(std::move(connection)), asio::detached);
    } catch (const std::exception& e) {
      // Only this connection goes without; the others are served on.
      ConnectionLog("%s refused: cannot start serving it: %s", peer.c_str(), LogSafeText(e.what()).c_str());
    }
  }
}

asio::awaitable<void> SocketServer::Serve(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  ConnectionLog("%s connected", c.peer.c_str());
  asio::co_spawn(
      loop_, [connection]() { return connection->channel.Watch(); }, asio::detached);
  LogBudget budget(options_.log_lines_per_connection, options_.log_bytes_per_connection);
  std::string reason = "closed by the client";
  bool failed = false;
  try {
    SharingBlock::Finder in_cache;
    if (payload_)
      in_cache = [payload = payload_](const uint8_t* bytes, size_t count) { return payload->Holding(bytes, count); };
    ConnectionSender sender;
    TDataBlockInterpreter interpreter(&sender, classes_, "Sockets");
    interpreter.SetMaxLocalObjects(options_.max_objects);
    bool send_failed = false;
    while (!c.channel.Closed() && !send_failed) {
      int32_t action = -1;
      try {
        if (OwesRoom(c)) {
          room_wanted_since_ = Clock::time_point::max();
          c.channel.Close("closed for a newcomer: the server is full");
          break;
        }
        c.waiting_since = Clock::now();
        c.between_requests = true;
        const BlockChannel::Wait next = co_await c.channel.AwaitRequest(options_.idle_timeout_ms);
        c.between_requests = false;
        if (next == BlockChannel::Wait::kClosed) break;
        if (next == BlockChannel::Wait::kIdle) {
          reason = Format("silent for %d ms", options_.idle_timeout_ms);
          break;
        }
        RefPtr<IDataBlock> block = co_await c.channel.ReadRequest();
        c.waiting_since = Clock::time_point::max();
        action = block->ReadSignature() & ActionMask;
        if (in_cache) block = MakeRef<SharingBlock>(std::move(block), in_cache);
        // The call runs on a call thread, which may wait for the file, while
        // the loop serves the other connections.
        std::string note;
        std::exception_ptr call_failure;
        co_await asio::co_spawn(
            calls_,
            [&]() -> asio::awaitable<void> {
              SetLogPeer(c.peer);
              ThreadLogBudget log_budget(budget);
              try {
                interpreter.HandleBlock(block);
              } catch (...) {
                call_failure = std::current_exception();
              }
              note = TakeCallNote();
              co_return;
            },
            asio::use_awaitable);
        for (RefPtr<IDataBlock>& reply : sender.Take()) {
          const int64_t bytes = int64_t{reply->BodySize()} + reply->ReservedBytes();
          // Only the file's own bytes are shared from the cache.
          auto* sharing = dynamic_cast<SharingBlock*>(reply.get());
          const bool carries_file = sharing && sharing->TailSize() > 0;
          c.sending = true;
          const auto start = Clock::now();
          std::exception_ptr send_failure;
          try {
            co_await c.channel.Send(std::move(reply));
          } catch (...) {
            send_failure = std::current_exception();
            send_failed = true;
          }
          c.sending = false;
          LogCallSent(c.peer, std::exchange(note, std::string()), bytes, Clock::now() - start, send_failed);
          if (send_failure) std::rethrow_exception(send_failure);
          if (carries_file) c.holding_since = Clock::now();
          c.answered_at = Clock::now();
        }
        if (call_failure) std::rethrow_exception(call_failure);
      } catch (const Exception& e) {
        // An error reply the client sends is raised by HandleBlock; every
        // other failure means the stream can no longer be trusted.
        if (action == ActionError && !send_failed && !c.channel.Closed()) {
          SetLogPeer(c.peer);
          ThreadLogBudget log_budget(budget);
          if (MayLog(e.Message().size()))
            ConnectionLog("%s sent an error: %s", c.peer.c_str(), LogSafeText(e.Message()).c_str());
          continue;
        }
        reason = LogSafeText(e.Message());
        failed = true;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
    failed = true;
  } catch (const std::exception& e) {
    reason = LogSafeText(e.what());
    failed = true;
  }
  if (c.channel.Closed()) {  // closed by the server, not by the client or a fault
    reason = c.channel.CloseReason();
    failed = false;
  }
  c.channel.Close("ended");
  asio::error_code ignored;
  c.socket.close(ignored);
  ConnectionLog("%s disconnected%s: %s", c.peer.c_str(), failed ? " on error" : "", reason.c_str());
  if (auto at = per_address_.find(c.address); at != per_address_.end() && --at->second <= 0) per_address_.erase(at);
  connections_.erase(c.position);
  --active_;
  ended_.cancel();
}

}  // namespace tarnwick
