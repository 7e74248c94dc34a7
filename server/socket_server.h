#ifndef TARNWICK_SERVER_SOCKET_SERVER_H_
#define TARNWICK_SERVER_SOCKET_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "protocol/class_catalog.h"
#include "protocol/mutex.h"
#include "server/block_channel.h"
#include "server/payload_cache.h"
#include "transport/class_registry.h"

namespace tarnwick {

struct SocketServerOptions {
  std::string bind_address = "127.0.0.1";
  int port = 211;  // 0 picks a free port
  // Connections served at once; more wait in the listen queue, first come
  // first served, until a slot frees.
  int max_connections = 32;
  int backlog = 511;  // the listen queue, as common servers set it
  // A client silent this long, between requests or inside one, loses its
  // slot.
  int idle_timeout_ms = 30000;
  // Requests and replies; see ChannelLimits.
  ChannelLimits channel;
  // While newcomers wait, a connection that has held its slot this long
  // without fetching the file (since it connected or since its last fetch)
  // gives it up to them as soon as it waits for or receives a request.
  int reclaim_after_ms = 2000;
  // Objects one connection may hold on the server at once.
  int32_t max_objects = 4096;
  // What one connection may add to the log besides its connect and
  // disconnect lines: lines, and bytes of text the client supplied.
  int log_lines_per_connection = 100;
  size_t log_bytes_per_connection = 64 << 10;
};

// Accepts TCP connections and serves the remote call protocol on each, one
// thread per connection, up to a bound; beyond it newcomers wait their turn,
// and slots held without fetching are reclaimed for them. A connection that
// misbehaves (bad bytes, huge sizes, silence, trickling, vanishing
// mid-block) costs only itself; running short of descriptors, threads or memory costs only the
// connection concerned, and the loop backs off until it eases.
class SocketServer {
 public:
  // Replies send bytes that `payload` holds straight from it, and stopping
  // cuts its compression short; may be null. Clients may create the
  // classes of `classes`, which must outlive the server.
  explicit SocketServer(SocketServerOptions options, std::shared_ptr<PayloadCache> payload = nullptr,
                        const ClassCatalog& classes = ClassRegistry::Instance());
  ~SocketServer();  // stops and joins everything

  // Binds and listens; returns the bound port. Raises Exception on failure.
  int Listen();
  // Accepts until Stop; then closes every connection and joins its thread.
  void Run();
  // Safe from any thread, including a signal-waiting one.
  void Stop();

  int ActiveConnections() const { return active_.load(); }

 private:
  // Shared by the accepting thread and the connection's worker.
  struct Connection {
    Mutex mutex;
    // The accepting thread shuts it down to wake the worker; -1 once the
    // worker has let go of it.
    int fd GUARDED_BY(mutex) = -1;
    std::string peer;
    std::thread thread;
    // Set by the worker as it finishes; the accepting thread then joins it.
    std::atomic<bool> done{false};
    // Whether it waits for or receives a request (rather than serving
    // one), and since when (steady clock, ns) it holds its slot without
    // having fetched the file. Written by the worker, read by the accepting
    // thread.
    std::atomic<bool> reading{false};
    std::atomic<int64_t> holding_since{0};
    // Set by the accepting thread when it shuts the socket down for a newcomer.
    std::atomic<bool> reclaimed{false};
  };

  // Starts serving an accepted descriptor; false when no thread could be
  // had (the connection is then refused).
  bool Start(int fd, const std::string& peer);
  // With newcomers waiting: shuts down the connection that waits for or
  // receives a request and has held its slot without fetching the longest,
  // once that exceeds reclaim_after_ms.
  // Returns the milliseconds until one will, or -1 when none is pending.
  int ReclaimSlot();
  void Serve(Connection& connection);
  void Reap(bool all);

  const SocketServerOptions options_;
  const std::shared_ptr<PayloadCache> payload_;
  const ClassCatalog& classes_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that wakes the accept loop to stop
  int wake_fd_ = -1;  // eventfd that a finished connection signals
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_SOCKET_SERVER_H_
