#include "server/socket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "protocol/data_block_interpreter.h"
#include "protocol/exceptions.h"
#include "protocol/send_data_block.h"
#include "server/block_channel.h"
#include "server/log_budget.h"
#include "server/server_log.h"
#include "server/sharing_block.h"

namespace tarnwick {

namespace {

// Replies leave straight through the connection's channel; the served
// object never calls back, so nothing here waits for a reply. A reply that
// ends in a run of the cached payload sends the run from the cache.
class ConnectionSender : public ISendDataBlock {
 public:
  explicit ConnectionSender(BlockChannel& channel) : channel_(channel) {}
  RefPtr<IDataBlock> Transmit(const RefPtr<IDataBlock>& block, bool) override {
    // After a reply broke off halfway nothing may follow it on the stream,
    // not even the error reply the interpreter answers the failure with.
    if (!failure_.empty()) throw ESocketConnectionError(failure_);
    ReplySendLog log(int64_t{block->BodySize()} + block->ReservedBytes());
    auto* sharing = dynamic_cast<SharingBlock*>(block.get());
    try {
      channel_.Send(block);
    } catch (const Exception& e) {
      failure_ = e.Message();
      throw;
    }
    // Only the file's own bytes are shared from the cache.
    if (sharing && sharing->TailSize() > 0) fetched_ = true;
    return nullptr;
  }
  // Why writing failed; empty while it has not.
  const std::string& Failure() const { return failure_; }
  // Whether a reply carrying the file left since the last call.
  bool TakeFetched() { return std::exchange(fetched_, false); }

 private:
  BlockChannel& channel_;
  std::string failure_;
  bool fetched_ = false;
};

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// accept() failures that concern only the connection at hand; any other
// (no descriptors, no memory) would recur at once.
bool PassingAcceptError(int code) {
  return code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED || code == EPROTO;
}

std::string PeerText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

SocketServer::SocketServer(SocketServerOptions options, std::shared_ptr<PayloadCache> payload,
                           const ClassCatalog& classes)
    : options_(std::move(options)), payload_(std::move(payload)), classes_(classes) {}

SocketServer::~SocketServer() {
  Stop();
  Reap(true);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

int SocketServer::Listen() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (inet_pton(AF_INET, options_.bind_address.c_str(), &address.sin_addr) != 1)
    throw Exception(Format("Not an IPv4 address: %s", options_.bind_address.c_str()));
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stop_fd_ < 0 || wake_fd_ < 0 || listen_fd_ < 0)
    throw Exception(Format("Cannot create socket: %s", std::strerror(errno)));
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, options_.backlog) != 0)
    throw Exception(
        Format("Cannot listen on %s:%d: %s", options_.bind_address.c_str(), options_.port, std::strerror(errno)));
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
  // A worker compressing a large file would otherwise hold the stop up.
  if (payload_) payload_->Cancel();
}

void SocketServer::Run() {
  using Clock = std::chrono::steady_clock;
  // Under a flood or a shortage the loop passes the same places over and
  // over; their lines appear once a minute at most.
  Clock::time_point full_logged{};
  Clock::time_point shortage_logged{};
  bool shortage_said = false;  // and not yet that it eased
  int pause_ms = 0;            // after a failure for lack of resources; doubles while it lasts
  Clock::time_point resume{};
  while (!stopping_) {
    Reap(false);
    ReportDroppedLogLines();
    const bool full = active_.load() >= options_.max_connections;
    const auto pause_left = std::chrono::ceil<std::chrono::milliseconds>(resume - Clock::now()).count();
    const bool paused = pause_ms > 0 && pause_left > 0;
    int wait_ms = paused ? static_cast<int>(pause_left) : 1000;
    if (full) {
      pollfd newcomer{listen_fd_, POLLIN, 0};
      if (poll(&newcomer, 1, 0) == 1) {
        if (Clock::now() - full_logged > std::chrono::minutes(1)) {
          ServerLog("all %d connections in use; newcomers wait for a free one", options_.max_connections);
          full_logged = Clock::now();
        }
        int next = ReclaimSlot();
        if (next >= 0) wait_ms = std::min(wait_ms, next);
      }
    }
    // While full or paused, newcomers wait in the listen queue in the order
    // they came; a connection that ends wakes the loop.
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    int ready = poll(fds, full || paused ? 2 : 3, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (stopping_) break;
    if (fds[1].revents & POLLIN) {
      uint64_t ended;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &ended, sizeof ended);
      resume = Clock::now();  // a descriptor and a thread just came free
    }
    if (full || paused || !(fds[2].revents & POLLIN)) continue;

    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    const int code = errno;
    if (fd < 0 && PassingAcceptError(code)) continue;  // the client gave up meanwhile
    if (fd >= 0 && Start(fd, PeerText(peer))) {
      if (shortage_said) ServerLog("accepting connections again");
      shortage_said = false;
      pause_ms = 0;
      continue;
    }
    // Retrying at once would spin on the same shortage: back off until a
    // connection ends or the pause runs out.
    if (fd < 0 && Clock::now() - shortage_logged > std::chrono::minutes(1)) {
      ServerLog("cannot accept connections: %s; retrying with a pause", std::strerror(code));
      shortage_logged = Clock::now();
      shortage_said = true;
    }
    pause_ms = pause_ms == 0 ? 50 : std::min(pause_ms * 2, 1000);
    resume = Clock::now() + std::chrono::milliseconds(pause_ms);
  }
  // Wake every worker blocked on its peer; each closes its own socket.
  for (auto& connection : connections_) {
    MutexLock lock(connection->mutex);
    if (connection->fd >= 0) shutdown(connection->fd, SHUT_RDWR);
  }
  Reap(true);
}

int SocketServer::ReclaimSlot() {
  // One at a time: the next waits until this one's end frees its slot.
  Connection* oldest = nullptr;
  int64_t oldest_since = 0;
  for (auto& connection : connections_) {
    if (connection->done) continue;
    if (connection->reclaimed) return -1;
    if (!connection->reading) continue;  // serving a call, perhaps sending the file
    int64_t since = connection->holding_since.load();
    if (!oldest || since < oldest_since) {
      oldest = connection.get();
      oldest_since = since;
    }
  }
  if (!oldest) return -1;
  const int64_t due = oldest_since + int64_t{options_.reclaim_after_ms} * 1000000;
  const int64_t now = SteadyNanoseconds();
  if (due > now) return static_cast<int>((due - now) / 1000000 + 1);
  MutexLock lock(oldest->mutex);
  if (oldest->fd >= 0) shutdown(oldest->fd, SHUT_RDWR);
  oldest->reclaimed = true;
  return -1;
}

bool SocketServer::Start(int fd, const std::string& peer) {
  try {
    auto connection = std::make_unique<Connection>();
    {
      MutexLock lock(connection->mutex);
      connection->fd = fd;
    }
    connection->peer = peer;
    connection->holding_since = SteadyNanoseconds();
    Connection& served = *connection;
    connections_.push_back(std::move(connection));
    ++active_;
    try {
      served.thread = std::thread([this, &served] { Serve(served); });
    } catch (...) {
      --active_;
      connections_.pop_back();
      throw;
    }
    return true;
  } catch (const std::exception& e) {
    // Only this connection goes without; the others are served on.
    ConnectionLog("%s refused: cannot start serving it: %s", peer.c_str(), LogSafeText(e.what()).c_str());
    close(fd);
    return false;
  }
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
  LogBudget budget(options_.log_lines_per_connection, options_.log_bytes_per_connection);
  ThreadLogBudget log_budget(budget);
  std::string reason = "closed by the client";
  bool failed = false;
  int fd;
  {
    MutexLock lock(connection.mutex);
    fd = connection.fd;
  }
  try {
    ChannelLimits limits = options_.channel;
    limits.request_wait_ms = options_.idle_timeout_ms;  // silence inside a request is no better than between them
    BlockChannel channel(fd, limits);
    SharingBlock::Finder in_cache;
    if (payload_)
      in_cache = [payload = payload_](const uint8_t* bytes, size_t count) { return payload->Holding(bytes, count); };
    ConnectionSender sender(channel);
    TDataBlockInterpreter interpreter(&sender, classes_, "Sockets");
    interpreter.SetMaxLocalObjects(options_.max_objects);
    while (!stopping_ && sender.Failure().empty()) {
      int32_t action = -1;
      try {
        connection.reading = true;
        const BlockChannel::Wait next = channel.AwaitRequest(options_.idle_timeout_ms);
        if (next == BlockChannel::Wait::kClosed) break;
        if (next == BlockChannel::Wait::kIdle) {
          reason = Format("silent for %d ms", options_.idle_timeout_ms);
          break;
        }
        RefPtr<IDataBlock> block = channel.ReadRequest();
        connection.reading = false;
        action = block->ReadSignature() & ActionMask;
        if (in_cache) block = MakeRef<SharingBlock>(std::move(block), in_cache);
        interpreter.HandleBlock(block);
        if (sender.TakeFetched()) connection.holding_since = SteadyNanoseconds();
      } catch (const Exception& e) {
        // An error reply the client sends is raised by HandleBlock; every
        // other failure means the stream can no longer be trusted.
        if (action == ActionError && sender.Failure().empty()) {
          if (MayLog(e.Message().size()))
            ConnectionLog("%s sent an error: %s", connection.peer.c_str(), LogSafeText(e.Message()).c_str());
          continue;
        }
        reason = LogSafeText(e.Message());
        failed = true;
        break;
      }
    }
    if (!sender.Failure().empty()) {
      reason = LogSafeText(sender.Failure());
      failed = true;
    }
    if (connection.reclaimed) reason = "slot given to a waiting client";
    if (stopping_) {
      reason = "server stopping";
      failed = false;
    }
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
    failed = true;
  } catch (const std::exception& e) {
    reason = LogSafeText(e.what());
    failed = true;
  }
  {
    MutexLock lock(connection.mutex);
    close(connection.fd);  // Run no longer shuts it down from here on
    connection.fd = -1;
  }
  ConnectionLog("%s disconnected%s: %s", connection.peer.c_str(), failed ? " on error" : "", reason.c_str());
  --active_;
  connection.done = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

}  // namespace tarnwick
