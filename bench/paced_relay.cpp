// A simulated link on loopback: accepts one client at a time on 127.0.0.1
// (port 0, printed on one line), connects it to 127.0.0.1:SERVER_PORT, and
// forwards what the client sends as it comes and what the server sends at no
// more than MB_PER_S * 10^6 bytes per second.
// Usage: paced_relay SERVER_PORT MB_PER_S
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Small kernel buffers on the relay's sockets: what the kernel holds on either
// side of the relay would otherwise pass for link bandwidth at the start.
constexpr int kSocketBuffer = 256 * 1024;
constexpr size_t kUpBuffer = size_t{256} * 1024;
// Stands for the server's send queue, which on a real link holds megabytes:
// a server briefly kept off the processor then does not starve the link.
// It sits before the pacing, so it hides nothing of it.
constexpr size_t kDownBuffer = 4 << 20;

void Tune(int fd) {
  int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Nagle with delayed acknowledgements would add stalls no link has.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Bytes waiting in the relay for one direction.
struct Pending {
  explicit Pending(size_t capacity) : bytes(capacity) {}
  std::vector<char> bytes;
  size_t begin = 0, end = 0;
  size_t Size() const { return end - begin; }
  size_t Space() const { return bytes.size() - Size(); }
  char* Tail() {
    if (begin == end) begin = end = 0;
    if (end == bytes.size() && begin > 0) {
      std::memmove(bytes.data(), bytes.data() + begin, Size());
      end -= begin;
      begin = 0;
    }
    return bytes.data() + end;
  }
};

// Reads what fits into `into`; false once the peer has closed or failed.
bool Fill(int fd, Pending& into) {
  char* tail = into.Tail();
  ssize_t n = recv(fd, tail, into.bytes.size() - into.end, 0);
  if (n > 0) into.end += static_cast<size_t>(n);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

// Sends at most `limit` bytes; returns the count sent, 0 when the socket is
// full, -1 when the peer is gone.
ssize_t Drain(int fd, Pending& from, size_t limit) {
  size_t want = std::min(from.Size(), limit);
  if (want == 0) return 0;
  ssize_t n = send(fd, from.bytes.data() + from.begin, want, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  from.begin += static_cast<size_t>(n);
  return n;
}

void Relay(int client, int server_port, double bytes_per_second) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) return;
  Tune(server);
  sockaddr_in address = Loopback(server_port);
  if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("paced_relay: connect");
    close(server);
    return;
  }

  // Token bucket, spent in slices of about 1 ms. It fills only while the
  // link has bytes to carry and the client takes them, as a real link is
  // busy then; up to 20 ms of credit lets the relay catch up after the
  // scheduler kept it waiting on a loaded machine, so that the link keeps
  // its rate on average. An idle link keeps no credit beyond one slice.
  const double slice = std::clamp(bytes_per_second / 1000, 1.0, 64.0 * 1024);
  const double credit = std::max(bytes_per_second / 50, 2 * slice);
  double tokens = 0;
  bool busy = false;  // since `refilled`
  Clock::time_point refilled = Clock::now();

  Pending up(kUpBuffer), down(kDownBuffer);  // client to server, server to client
  bool client_open = true, server_open = true, up_shut = false;
  bool client_full = false, server_full = false;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (busy)
      tokens = std::min(credit, tokens + bytes_per_second * std::chrono::duration<double>(now - refilled).count());
    refilled = now;

    if (down.Size() > 0 && !client_full && tokens >= std::min(static_cast<double>(down.Size()), slice)) {
      ssize_t sent = Drain(client, down, static_cast<size_t>(tokens));
      if (sent < 0) break;
      client_full = sent == 0;
      tokens -= static_cast<double>(sent);
    }
    if (up.Size() > 0 && !server_full) {
      ssize_t sent = Drain(server, up, up.Size());
      if (sent < 0) break;
      server_full = sent == 0;
    }
    if (!client_open && up.Size() == 0 && !up_shut) {
      shutdown(server, SHUT_WR);
      up_shut = true;
    }
    if (!server_open && down.Size() == 0) break;
    busy = down.Size() > 0 && !client_full;
    if (!busy) tokens = std::min(tokens, slice);

    pollfd fds[2] = {{client, 0, 0}, {server, 0, 0}};
    if (client_open && up.Space() > 0) fds[0].events |= POLLIN;
    if (client_full) fds[0].events |= POLLOUT;
    if (server_open && down.Space() > 0) fds[1].events |= POLLIN;
    if (server_full) fds[1].events |= POLLOUT;
    // A socket closed both ways reports POLLHUP for good; poll it no more.
    if (!client_open && !client_full) fds[0].fd = -1;
    if (!server_open && !server_full) fds[1].fd = -1;
    timespec wait{};
    timespec* timeout = nullptr;
    if (down.Size() > 0 && !client_full) {
      double lack = std::min(static_cast<double>(down.Size()), slice) - tokens;
      long ns = lack > 0 ? static_cast<long>(std::ceil(lack / bytes_per_second * 1e9)) : 0;
      wait.tv_sec = ns / 1000000000;
      wait.tv_nsec = ns % 1000000000;
      timeout = &wait;
    }
    if (ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLOUT) client_full = false;
    if (fds[1].revents & POLLOUT) server_full = false;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR) && client_open) client_open = Fill(client, up);
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR) && server_open) server_open = Fill(server, down);
    if ((fds[0].revents | fds[1].revents) & POLLERR) break;
  }
  shutdown(client, SHUT_WR);
  close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: paced_relay SERVER_PORT MB_PER_S\n");
    return 2;
  }
  int server_port = std::atoi(argv[1]);
  double mb_per_s = std::strtod(argv[2], nullptr);
  if (server_port <= 0 || server_port > 65535 || !(mb_per_s > 0)) {
    std::fprintf(stderr, "paced_relay: bad SERVER_PORT or MB_PER_S\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  Tune(listener);  // accepted sockets inherit the buffer sizes
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("paced_relay: listen");
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  for (;;) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("paced_relay: accept");
      return 1;
    }
    Tune(client);
    Relay(client, server_port, mb_per_s * 1e6);
    close(client);
  }
}
