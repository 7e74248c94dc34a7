#ifndef TARNWICK_SERVER_SOCKET_SERVER_H_
#define TARNWICK_SERVER_SOCKET_SERVER_H_

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "base/cancellation.h"
#include "base/ref_counted.h"
#include "protocol/class_catalog.h"
#include "server/block_channel.h"
#include "server/payload_cache.h"
#include "transport/class_registry.h"

namespace tarnwick {

struct SocketServerOptions {
  std::string bind_address = "127.0.0.1";
  int port = 211;  // 0 picks a free port
  // Connections open at once: the budget of descriptors and memory. Listen
  // raises the descriptor limit to fit it, or lowers it to what fits.
  int max_connections = 4096;
  // Connections open at once from one address.
  int max_connections_per_address = 256;
  int backlog = 511;  // the listen queue, as common servers set it
  // A client silent this long, between requests or inside one, loses its
  // connection.
  int idle_timeout_ms = 30000;
  // Requests and replies; see ChannelLimits.
  ChannelLimits channel;
  // Reply bytes one connection may keep queued in the kernel, not yet sent;
  // bytes in flight are bounded by the client's window instead.
  int unsent_bytes = 128 << 10;
  // Threads that run calls, which may wait for the served file.
  int call_threads = 4;
  // Objects one connection may hold on the server at once.
  int32_t max_objects = 4096;
  // What one connection may add to the log besides its connect and
  // disconnect lines: lines, and bytes of text the client supplied.
  int log_lines_per_connection = 100;
  size_t log_bytes_per_connection = 64 << 10;
};

// Accepts TCP connections and serves the remote call protocol on each from
// one event loop thread: a connection costs a socket and a little state,
// and reads, serves and replies as one straight sequence of steps. Calls
// run on a few other threads, since one may wait for the file's
// compression. When the connections (in all, or from one address) or the
// descriptors run out, a newcomer takes the place of the connection that
// has waited for a request the longest; with none waiting, newcomers wait
// in the listen queue (or, past the limit of their address, are turned
// away) until the connection that has gone longest without the file is done
// with its call. A connection that misbehaves (bad bytes, huge sizes, silence,
// trickling, not reading, vanishing mid-block) costs only itself.
class SocketServer {
 public:
  // Cancelling `stop` stops the server; whatever else must end with it
  // (the payload's compression) is given the same one. Replies send bytes
  // that `payload` holds straight from it; may be null. Clients may create
  // the classes of `classes`, which must outlive the server.
  SocketServer(SocketServerOptions options, RefPtr<Cancellation> stop, std::shared_ptr<PayloadCache> payload = nullptr,
               const ClassCatalog& classes = ClassRegistry::Instance());
  ~SocketServer();  // stops, and joins the call threads

  // Binds and listens; returns the bound port. Raises the soft descriptor
  // limit as far as the connection limit needs, and lowers the connection
  // limit to what the descriptors allow. Raises Exception on failure.
  int Listen();
  // After Listen: serves until the stop, then closes every connection;
  // returns once all ended.
  void Run();
  // Cancels the stop, as StopServing does.
  void Stop();

  int ActiveConnections() const { return active_.load(); }
  // The connection limit in force once Listen has fitted it.
  int MaxConnections() const { return max_connections_; }

 private:
  struct Connection;

  asio::awaitable<void> Accept();
  // Once a second: the count of log lines dropped, if any.
  asio::awaitable<void> Tick();
  asio::awaitable<void> Serve(std::shared_ptr<Connection> connection);
  // Closes, for a newcomer, the connection that has waited for a request the
  // longest (among those from `address` unless null); false when none waits.
  bool MakeRoom(const asio::ip::address* address, const char* why);
  // Whether `connection`, done with its call, gives way to a newcomer that
  // waits for a full server: the one that has gone longest without the
  // file, among those not sending a reply.
  bool OwesRoom(const Connection& connection) const;
  // Until a connection ends, `timeout` passes or the server stops.
  asio::awaitable<void> AwaitAnEnd(std::chrono::milliseconds timeout);
  // On the loop's thread, once the stop is cancelled.
  void Shutdown();

  const SocketServerOptions options_;
  const RefPtr<Cancellation> stop_;
  const std::shared_ptr<PayloadCache> payload_;
  const ClassCatalog& classes_;
  int max_connections_;
  asio::thread_pool calls_;
  asio::io_context loop_{1};
  asio::ip::tcp::acceptor acceptor_{loop_};
  asio::steady_timer ended_{loop_};  // cancelled whenever a connection ends
  asio::steady_timer tick_{loop_};
  std::atomic<int> active_{0};
  // Touched only on the loop's thread.
  std::list<std::shared_ptr<Connection>> connections_;
  std::map<asio::ip::address, int> per_address_;
  // Since when a newcomer waits with nobody to make room; max when none.
  std::chrono::steady_clock::time_point room_wanted_since_ = std::chrono::steady_clock::time_point::max();
  // Posts Shutdown to the loop on the cancelling thread, which takes only
  // the loop's own queue lock; made after the loop and gone before it.
  const Cancellation::Wake stop_wake_;
};

// Stops a server: cancels `stop` with Exception "The server is stopping",
// the reason calls cut short by it raise. Safe from any thread, including
// one that waits for signals; takes no lock of ours.
void StopServing(Cancellation& stop);

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_SOCKET_SERVER_H_
