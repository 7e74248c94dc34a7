#ifndef TARNWICK_SERVER_SOCKET_SERVER_H_
#define TARNWICK_SERVER_SOCKET_SERVER_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick {

struct SocketServerOptions {
  std::string bind_address = "127.0.0.1";
  int port = 211;  // 0 picks a free port
  int max_connections = 32;
  int idle_timeout_ms = 30000;            // a silent client loses its slot after this
  int32_t max_request_bytes = 16 << 20;   // requests are small; a larger size is hostile
};

// Accepts TCP connections and serves the remote call protocol on each, one
// thread per connection, up to a bound. A connection that misbehaves (bad
// bytes, huge sizes, silence, vanishing mid-block) costs only itself.
class SocketServer {
 public:
  explicit SocketServer(SocketServerOptions options);
  ~SocketServer();  // stops and joins everything

  // Binds and listens; returns the bound port. Raises Exception on failure.
  int Listen();
  // Accepts until Stop; then closes every connection and joins its thread.
  void Run();
  // Safe from any thread, including a signal-waiting one.
  void Stop();

  int ActiveConnections() const { return active_.load(); }

 private:
  struct Connection {
    std::mutex mutex;
    int fd = -1;  // -1 once the worker has let go of it
    std::string peer;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void Serve(Connection& connection);
  void Reap(bool all);

  const SocketServerOptions options_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that wakes the accept loop
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_SOCKET_SERVER_H_
