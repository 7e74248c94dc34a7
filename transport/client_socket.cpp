#include "transport/client_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/retry.h"
#include "protocol/exceptions.h"

namespace tarnwick {

namespace {

const char kActiveChange[] = "Can't change value while socket is active";

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The first IPv4 address of what a lookup found (which it frees);
// 0.0.0.0 when there is none.
in_addr_t FirstAddress(addrinfo* found) {
  in_addr_t address = INADDR_ANY;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  if (found != nullptr) freeaddrinfo(found);
  return address;
}

addrinfo LookupHints() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  return hints;
}

#if defined(__SANITIZE_THREAD__)
#define TARNWICK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNWICK_THREAD_SANITIZER 1
#endif
#endif

#ifdef TARNWICK_THREAD_SANITIZER

// The thread sanitizer cannot follow the resolver's own threads (they crash
// it), so its builds look names up on the calling thread.
in_addr_t LookUpName(const std::string& host, const Cancellation*) {
  const addrinfo hints = LookupHints();
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return INADDR_ANY;
  return FirstAddress(found);
}

#else

// A lookup the resolver is still working on when its caller is cancelled:
// the resolver writes into it later, so it is kept (never freed).
struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
};

void Abandon(std::unique_ptr<Lookup> lookup) {
  static Mutex mutex;
  static auto* abandoned = new std::vector<std::unique_ptr<Lookup> >;
  MutexLock lock(mutex);
  abandoned->push_back(std::move(lookup));
}

// The lookup runs on the resolver's own thread, so that a cancel ends the
// wait for it at once: a name server that does not answer would otherwise
// hold the caller for all of its time-outs.
in_addr_t LookUpName(const std::string& host, const Cancellation* cancel) {
  auto lookup = std::make_unique<Lookup>();
  lookup->name = host;
  lookup->hints = LookupHints();
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[1] = {&lookup->request};
  if (getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) return INADDR_ANY;
  // The resolver has no descriptor to poll along with the cancel's, so the
  // cancel is looked at between short waits.
  const timespec step{0, 20'000'000};
  while (gai_error(&lookup->request) == EAI_INPROGRESS) {
    if (cancel != nullptr && cancel->Cancelled()) {
      if (gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
        Abandon(std::move(lookup));
      } else if (lookup->request.ar_result != nullptr) {
        freeaddrinfo(lookup->request.ar_result);
      }
      cancel->ThrowIfCancelled();
    }
    gai_suspend(requests, 1, &step);
  }
  if (gai_error(&lookup->request) != 0) {
    if (lookup->request.ar_result != nullptr) freeaddrinfo(lookup->request.ar_result);
    return INADDR_ANY;
  }
  return FirstAddress(lookup->request.ar_result);
}

#endif

// First IPv4 address of `host`; 0.0.0.0 when it does not resolve.
in_addr_t ResolveHostName(const std::string& host, const Cancellation* cancel) {
  // A dotted address needs no lookup.
  in_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) return numeric.s_addr;
  return LookUpName(host, cancel);
}

// Port of a TCP service in host byte order; 0 when the name is unknown.
uint16_t ResolveServicePort(const std::string& service) {
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  if (getservbyname_r(service.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return 0;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace

std::string SocketErrorText(int code) { return SystemErrorText(code); }

std::string SocketErrorMessage(int code, const char* api) {
  return Format("Windows socket error: %s (%d), on API '%s'", SocketErrorText(code).c_str(), code, api);
}

// ---------------------------------------------------------------------------
// TCustomWinSocket

TCustomWinSocket::TCustomWinSocket() { ResetPeerAddress(); }

TCustomWinSocket::~TCustomWinSocket() {
  notify_hook_ = nullptr;
  if (SocketHandle() != INVALID_SOCKET) {
    try {
      DropSocket(SocketHandle());
    } catch (const Exception&) {
      // The descriptor is released by close() even when it reports a failure.
    }
  }
}

void TCustomWinSocket::ResetPeerAddress() noexcept {
  peer_address_ = sockaddr_in{};
  peer_address_.sin_family = AF_INET;
}

void TCustomWinSocket::CheckSocketCall(int result, const char* api) {
  if (result == 0) return;
  int code = errno;
  if (WouldBlock(code)) return;
  throw ESocketError(SocketErrorMessage(code, api));
}

void TCustomWinSocket::Notify(TSocketEventKind kind) {
  if (notify_hook_) notify_hook_(*this, kind);
}

int TCustomWinSocket::Error(TErrorEvent event, int code) {
  if (error_hook_) error_hook_(*this, event, code);
  return code;
}

void TCustomWinSocket::SetNonBlocking(bool non_blocking) {
  int fd = SocketHandle();
  if (fd == INVALID_SOCKET) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  fcntl(fd, F_SETFL, non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void TCustomWinSocket::ApplyNotifyMask() { SetNonBlocking(notify_mask_ != 0); }

void TCustomWinSocket::AcceptReady(int) {}
void TCustomWinSocket::ConnectReady(int) {}
void TCustomWinSocket::ReadReady(int) { Notify(seRead); }
void TCustomWinSocket::WriteReady(int) { Notify(seWrite); }

void TCustomWinSocket::DropSocket(int socket) {
  std::lock_guard lock(io_lock_);
  if (socket == INVALID_SOCKET || socket != SocketHandle()) return;
  Notify(seDisconnect);
  // The descriptor is gone whatever close() reports, so it is forgotten
  // before raising; keeping it would later close a number someone reused.
  const bool closed = socket_.Close();
  const int code = errno;
  socket_handle_.store(INVALID_SOCKET, std::memory_order_release);
  ResetPeerAddress();
  connected_.store(false, std::memory_order_release);
  errno = code;
  CheckSocketCall(closed ? 0 : -1, "closesocket");
}

int TCustomWinSocket::HoldSocket(UniqueFd socket) {
  std::lock_guard lock(io_lock_);
  socket_ = std::move(socket);
  socket_handle_.store(socket_.Get(), std::memory_order_release);
  return socket_.Get();
}

int32_t TCustomWinSocket::SendBytes(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  iovec piece{const_cast<void*>(buffer), static_cast<size_t>(count)};
  return static_cast<int32_t>(SendGathered(&piece, 1));
}

int64_t TCustomWinSocket::SendGathered(const iovec* pieces, int count) {
  std::lock_guard lock(io_lock_);
  if (!Connected() || count <= 0) return 0;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = static_cast<size_t>(count);
  const ssize_t sent = RetryOnInterrupt([&] { return sendmsg(SocketHandle(), &message, MSG_NOSIGNAL); });
  if (sent >= 0) return sent;
  int code = errno;
  if (WouldBlock(code)) return -1;
  code = Error(eeSend, code);
  DropSocket(SocketHandle());
  if (code != 0) throw ESocketError(SocketErrorMessage(code, "send"));
  return -1;
}

int32_t TCustomWinSocket::ReceiveBytes(void* buffer, int32_t count) {
  std::lock_guard lock(io_lock_);
  if (count == -1 && Connected()) {
    int waiting = 0;
    CheckSocketCall(ioctl(SocketHandle(), FIONREAD, &waiting), "ioctlsocket");
    return waiting;
  }
  if (!Connected() || count <= 0) return 0;
  const ssize_t received =
      RetryOnInterrupt([&] { return recv(SocketHandle(), buffer, static_cast<size_t>(count), 0); });
  if (received >= 0) return static_cast<int32_t>(received);
  int code = errno;
  if (WouldBlock(code)) return -1;
  code = Error(eeReceive, code);
  DropSocket(SocketHandle());
  if (code != 0) throw ESocketError(SocketErrorMessage(code, "recv"));
  return -1;
}

// ---------------------------------------------------------------------------
// TClientWinSocket

void TClientWinSocket::SetClientType(TClientType type) {
  client_type_ = type;
  notify_mask_ = type == ctBlocking ? 0 : FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;
  if (SocketHandle() != INVALID_SOCKET) ApplyNotifyMask();
}

void TClientWinSocket::OpenSocket(const std::string& host, const std::string& address, const std::string& service,
                                  int32_t port, bool blocking) {
  if (Connected()) throw ESocketError("Socket already open");
  // The asynchronous kind needs a notification loop that this platform
  // layer does not have; refuse it rather than pretend.
  if (!blocking) throw ESocketError("Non-blocking client sockets are not supported");
  UniqueFd created(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!created.Valid()) throw ESocketError("Can't create new socket");
  const int fd = HoldSocket(std::move(created));
  EnableKeepAlive(fd);
  try {
    Notify(seLookup);
    peer_address_ = BuildPeerAddress(host, address, service, port);
    StartConnect();
  } catch (...) {
    try {
      DropSocket(fd);
    } catch (const Exception&) {
      // The first failure is the one worth reporting.
    }
    throw;
  }
}

void TClientWinSocket::EnableKeepAlive(int socket) {
  // A peer whose host vanished sends no reset, and a read would wait for
  // ever. Probes after a minute of silence, every 20 seconds, turn a peer
  // that answers none of 6 of them into a socket error (about 3 minutes in
  // all); a slow peer that is still there answers them and is waited for.
  // Without the options the connection still works, so failures are let be.
  const int on = 1, idle = 60, interval = 20, count = 6;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void TClientWinSocket::AdoptSocket(int socket) {
  assert(socket >= 0);
  UniqueFd adopted(socket);
  if (Connected()) throw ESocketError("Socket already open");
  HoldSocket(std::move(adopted));
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET)
    peer_address_ = peer;
  ApplyNotifyMask();
  ConnectReady(socket);
}

sockaddr_in TClientWinSocket::BuildPeerAddress(const std::string& host, const std::string& address,
                                               const std::string& service, int32_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  if (!host.empty()) {
    peer.sin_addr.s_addr = ResolveHostName(host, cancel_.get());
  } else if (!address.empty()) {
    peer.sin_addr.s_addr = inet_addr(address.c_str());
  } else {
    throw ESocketError("No address specified");
  }
  uint16_t port_number = service.empty() ? static_cast<uint16_t>(port) : ResolveServicePort(service);
  peer.sin_port = htons(port_number);
  return peer;
}

void TClientWinSocket::StartConnect() {
  ApplyNotifyMask();
  Notify(seConnecting);
  int result;
  if (peer_address_.sin_addr.s_addr == htonl(INADDR_ANY)) {
    // Linux would take 0.0.0.0 (an unresolved host) as this machine.
    errno = EADDRNOTAVAIL;
    result = -1;
  } else {
    result = Connect();
  }
  CheckSocketCall(result, "connect");
  if ((notify_mask_ & FD_CONNECT) == 0) ConnectReady(SocketHandle());
}

int TClientWinSocket::Connect() {
  // Non-blocking, so that the wait for the peer's answer can also wait for
  // a cancel; the mode is put back afterwards.
  const int fd = SocketHandle();
  SetNonBlocking(true);
  int result = connect(fd, reinterpret_cast<const sockaddr*>(&peer_address_), sizeof peer_address_);
  while (result != 0 && errno == EINPROGRESS) {
    pollfd entries[2] = {{fd, POLLOUT, 0}, {cancel_ ? cancel_->Fd() : -1, POLLIN, 0}};
    if (RetryOnInterrupt([&] { return poll(entries, 2, -1); }) < 0) break;
    if (cancel_) cancel_->ThrowIfCancelled();
    if (entries[0].revents == 0) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    result = error == 0 ? 0 : -1;
    errno = error;
  }
  const int code = errno;
  ApplyNotifyMask();
  errno = code;
  return result;
}

void TClientWinSocket::ConnectReady(int) {
  connected_.store(SocketHandle() != INVALID_SOCKET, std::memory_order_release);
  Notify(seConnect);
}

// ---------------------------------------------------------------------------
// TClientSocket

TClientSocket::TClientSocket() : socket_(std::make_unique<TClientWinSocket>()) {
  socket_->SetNotifyHook([this](TCustomWinSocket& socket, TSocketEventKind kind) { Event(socket, kind); });
  socket_->SetErrorHook([this](TCustomWinSocket& socket, TErrorEvent event, int& code) {
    if (OnError) OnError(*this, socket, event, code);
  });
}

TClientSocket::~TClientSocket() = default;

void TClientSocket::Event(TCustomWinSocket& socket, TSocketEventKind kind) {
  const TSocketNotifyEvent* handler = nullptr;
  switch (kind) {
    case seLookup:
      handler = &OnLookup;
      break;
    case seConnecting:
      handler = &OnConnecting;
      break;
    case seConnect:
      active_ = true;
      handler = &OnConnect;
      break;
    case seDisconnect:
      active_ = false;
      handler = &OnDisconnect;
      break;
    case seRead:
      handler = &OnRead;
      break;
    case seWrite:
      handler = &OnWrite;
      break;
    case seListen:
    case seAccept:
      break;
  }
  if (handler != nullptr && *handler) (*handler)(*this, socket);
}

void TClientSocket::SetActive(bool active) {
  if (active == active_) return;
  TClientWinSocket& socket = *socket_;
  if (socket.Connected() == active) return;
  if (socket.Connected())
    socket.DropSocket(socket.SocketHandle());
  else
    socket.OpenSocket(host_, address_, service_, port_, socket.ClientType() == ctBlocking);
}

void TClientSocket::CheckInactive() const {
  if (active_) throw ESocketError(kActiveChange);
}

void TClientSocket::SetAddress(const std::string& address) {
  if (SameText(address, address_)) return;
  CheckInactive();
  address_ = address;
}

void TClientSocket::SetHost(const std::string& host) {
  if (SameText(host, host_)) return;
  CheckInactive();
  host_ = host;
}

void TClientSocket::SetPort(int32_t port) {
  if (port == port_) return;
  CheckInactive();
  port_ = port;
}

void TClientSocket::SetService(const std::string& service) {
  if (SameText(service, service_)) return;
  CheckInactive();
  service_ = service;
}

void TClientSocket::SetClientType(TClientType type) {
  if (type == socket_->ClientType()) return;
  if (socket_->Connected()) throw ESocketError(kActiveChange);
  socket_->SetClientType(type);
}

}  // namespace tarnwick
