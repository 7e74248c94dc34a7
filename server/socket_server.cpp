#include "server/socket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "protocol/data_block_interpreter.h"
#include "protocol/exceptions.h"
#include "protocol/send_data_block.h"
#include "server/server_log.h"
#include "transport/socket_transport.h"

namespace tarnwick {

namespace {

// Replies leave straight through the connection's transport; the served
// object never calls back, so nothing here waits for a reply.
class ConnectionSender : public ISendDataBlock {
 public:
  explicit ConnectionSender(TSocketTransport* transport) : transport_(transport) {}
  RefPtr<IDataBlock> Transmit(const RefPtr<IDataBlock>& block, bool) override {
    ReplySendLog log(int64_t{block->BodySize()} + block->ReservedBytes());
    transport_->WriteBlock(block);
    return nullptr;
  }

 private:
  TSocketTransport* transport_;
};

enum class Next { kRequest, kClosed, kIdle };

// Waits for the client's next request. An orderly close here, between
// requests, is the normal end of a connection, unlike one inside a block.
Next AwaitRequest(int fd, int timeout_ms) {
  pollfd ready{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&ready, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Next::kIdle;
  char byte;
  if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return Next::kClosed;
  return Next::kRequest;  // data, or a failure that reading reports
}

std::string PeerText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

SocketServer::SocketServer(SocketServerOptions options) : options_(std::move(options)) {}

SocketServer::~SocketServer() {
  Stop();
  Reap(true);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

int SocketServer::Listen() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (inet_pton(AF_INET, options_.bind_address.c_str(), &address.sin_addr) != 1)
    throw Exception(Format("Not an IPv4 address: %s", options_.bind_address.c_str()));
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stop_fd_ < 0 || listen_fd_ < 0) throw Exception(Format("Cannot create socket: %s", std::strerror(errno)));
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_fd_, 64) != 0)
    throw Exception(Format("Cannot listen on %s:%d: %s", options_.bind_address.c_str(), options_.port,
                           std::strerror(errno)));
  socklen_t length = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void SocketServer::Stop() {
  stopping_ = true;
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
  }
}

void SocketServer::Run() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (!stopping_) {
    Reap(false);
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the client gave up meanwhile, or descriptors ran out for a moment
    std::string peer_text = PeerText(peer);
    if (active_.load() >= options_.max_connections) {
      ConnectionLog("%s refused: %d connections already served", peer_text.c_str(), options_.max_connections);
      close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->peer = peer_text;
    Connection& served = *connection;
    connections_.push_back(std::move(connection));
    ++active_;
    served.thread = std::thread([this, &served] { Serve(served); });
  }
  // Wake every worker blocked on its peer; each closes its own socket.
  for (auto& connection : connections_) {
    std::lock_guard lock(connection->mutex);
    if (connection->fd >= 0) shutdown(connection->fd, SHUT_RDWR);
  }
  Reap(true);
}

void SocketServer::Reap(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all || (*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void SocketServer::Serve(Connection& connection) {
  ConnectionLog("%s connected", connection.peer.c_str());
  SetLogPeer(connection.peer);
  std::string reason = "closed by the client";
  bool failed = false;
  {
    RefPtr<TSocketTransport> transport = TSocketTransport::FromConnectedSocket(connection.fd);
    transport->SetMaxBodySize(options_.max_request_bytes);
    transport->SetReadTimeout(options_.idle_timeout_ms);
    transport->SetWriteTimeout(options_.idle_timeout_ms);
    ConnectionSender sender(transport.get());
    TDataBlockInterpreter interpreter(&sender, "Sockets");
    while (!stopping_) {
      RefPtr<IDataBlock> block;
      try {
        Next next = AwaitRequest(transport->ReadinessEvent(), options_.idle_timeout_ms);
        if (next == Next::kClosed) break;
        if (next == Next::kIdle) {
          reason = Format("silent for %d ms", options_.idle_timeout_ms);
          break;
        }
        block = transport->ReadBlock(false, 0);
        if (!block) continue;
        interpreter.HandleBlock(block);
      } catch (const Exception& e) {
        // An error reply the client sends is raised by HandleBlock; every
        // other failure means the stream can no longer be trusted.
        if (block && (block->ReadSignature() & ActionMask) == ActionError && transport->IsOpen()) {
          ConnectionLog("%s sent an error: %s", connection.peer.c_str(), LogSafeText(e.Message()).c_str());
          continue;
        }
        reason = LogSafeText(e.Message());
        failed = true;
        break;
      } catch (const std::bad_alloc&) {
        reason = "out of memory";
        failed = true;
        break;
      }
    }
    if (stopping_) {
      reason = "server stopping";
      failed = false;
    }
    std::lock_guard lock(connection.mutex);
    connection.fd = -1;  // the transport closes it when it goes, right below
  }
  ConnectionLog("%s disconnected%s: %s", connection.peer.c_str(), failed ? " on error" : "", reason.c_str());
  --active_;
  connection.done = true;
}

}  // namespace tarnwick
