#ifndef TARNWICK_TRANSPORT_CLIENT_SOCKET_H_
#define TARNWICK_TRANSPORT_CLIENT_SOCKET_H_

// The client end of one IPv4 TCP connection: a component with the connection
// settings and event hooks (TClientSocket) that owns the socket object
// (TClientWinSocket), which owns the descriptor and does lookup, connect,
// send, receive and close.

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/cancellation.h"
#include "base/ref_counted.h"
#include "base/unique_fd.h"

namespace tarnwick {

constexpr int INVALID_SOCKET = -1;

// Notification bits of NotifyMask, with the values the event-select facility uses.
constexpr uint32_t FD_READ = 0x01;
constexpr uint32_t FD_WRITE = 0x02;
constexpr uint32_t FD_OOB = 0x04;
constexpr uint32_t FD_ACCEPT = 0x08;
constexpr uint32_t FD_CONNECT = 0x10;
constexpr uint32_t FD_CLOSE = 0x20;

enum TClientType { ctNonBlocking = 0, ctBlocking = 1 };

enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

enum TSocketEventKind { seLookup, seConnecting, seConnect, seDisconnect, seListen, seAccept, seWrite, seRead };

// The socket error text for `code` (an errno value): the system's text with
// trailing blanks and full stops removed.
std::string SocketErrorText(int code);

// "Windows socket error: <text> (<code>), on API '<api>'".
std::string SocketErrorMessage(int code, const char* api);

class TCustomWinSocket {
 public:
  using NotifyHook = std::function<void(TCustomWinSocket& socket, TSocketEventKind kind)>;
  // The handler may set `error_code` to 0 to stop the exception.
  using ErrorHook = std::function<void(TCustomWinSocket& socket, TErrorEvent event, int& error_code)>;

  TCustomWinSocket();
  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;
  // Fires no notification; closes a descriptor that is still held.
  virtual ~TCustomWinSocket();

  // Safe from any thread: the published number of the descriptor held.
  int SocketHandle() const noexcept { return socket_handle_.load(std::memory_order_acquire); }
  bool Connected() const noexcept { return connected_.load(std::memory_order_acquire); }
  const sockaddr_in& PeerAddress() const noexcept { return peer_address_; }
  uint32_t NotifyMask() const noexcept { return notify_mask_; }
  void SetNotifyMask(uint32_t mask) noexcept { notify_mask_ = mask; }
  std::recursive_mutex& IoLock() noexcept { return io_lock_; }

  void SetNotifyHook(NotifyHook hook) { notify_hook_ = std::move(hook); }
  void SetErrorHook(ErrorHook hook) { error_hook_ = std::move(hook); }

  virtual void AcceptReady(int socket);
  virtual void ConnectReady(int socket);
  // Closes the socket when `socket` is the current handle; Disconnect is
  // sent first. Anything else is ignored.
  virtual void DropSocket(int socket);
  virtual void ReadReady(int socket);
  virtual void WriteReady(int socket);

  // One send. Returns the bytes taken, -1 for would-block, 0 when not
  // connected. Any other failure closes the socket and raises ESocketError.
  int32_t SendBytes(const void* buffer, int32_t count);
  // One gathered send of `pieces` in order, with SendBytes's results and
  // failures; bytes that lie apart leave without being copied together.
  int64_t SendGathered(const iovec* pieces, int count);
  // One receive. Returns the bytes read, 0 when the peer has closed (the
  // socket stays open) or when not connected, -1 for would-block. A count of
  // -1 returns the number of bytes waiting and reads nothing. Any other
  // failure closes the socket and raises ESocketError.
  int32_t ReceiveBytes(void* buffer, int32_t count);

  // Switches O_NONBLOCK; no-op without a handle.
  void SetNonBlocking(bool non_blocking);

 protected:
  // Raises ESocketError for a non-zero `result` unless errno is would-block.
  // Must run right after the call whose errno it reads.
  static void CheckSocketCall(int result, const char* api);

  void Notify(TSocketEventKind kind);
  // Returns the code left after the hook (0 = suppressed).
  int Error(TErrorEvent event, int code);
  // Empty mask: blocking mode. Otherwise non-blocking mode; notifications are
  // not delivered on this platform.
  void ApplyNotifyMask();
  void ResetPeerAddress() noexcept;
  // Takes `socket` as the one held; returns its number.
  int HoldSocket(UniqueFd socket);

  // The descriptor, owned; replaced only under io_lock_, and its number
  // published in socket_handle_ for readers that take no lock.
  UniqueFd socket_;
  std::atomic<int> socket_handle_{INVALID_SOCKET};
  std::atomic<bool> connected_{false};
  sockaddr_in peer_address_{};
  uint32_t notify_mask_ = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;
  NotifyHook notify_hook_;
  ErrorHook error_hook_;
  std::recursive_mutex io_lock_;
};

class TClientWinSocket : public TCustomWinSocket {
 public:
  TClientWinSocket() = default;

  TClientType ClientType() const noexcept { return client_type_; }
  // Stores the type and its notify mask (empty for ctBlocking), applied at
  // once when a handle exists.
  void SetClientType(TClientType type);

  // Ends the name lookup and the connect of OpenSocket early: they raise
  // the reason `cancel` is cancelled with.
  void SetCancellation(RefPtr<Cancellation> cancel) { cancel_ = std::move(cancel); }

  // Creates, resolves and connects, blocking, with TCP keepalive on (see
  // EnableKeepAlive). A failure leaves the object closed. Only the blocking
  // kind is supported.
  void OpenSocket(const std::string& host, const std::string& address, const std::string& service, int32_t port,
                  bool blocking);
  // Takes ownership of an already connected descriptor (e.g. from accept)
  // and treats it as a completed connect.
  void AdoptSocket(int socket);

  void ConnectReady(int socket) override;

 private:
  sockaddr_in BuildPeerAddress(const std::string& host, const std::string& address, const std::string& service,
                               int32_t port);
  void StartConnect();
  // connect() to the peer address, waiting for its answer or a cancel;
  // returns as connect() does.
  int Connect();
  static void EnableKeepAlive(int socket);

  TClientType client_type_ = ctNonBlocking;
  RefPtr<Cancellation> cancel_;
};

class TClientSocket {
 public:
  using TSocketNotifyEvent = std::function<void(TClientSocket& sender, TCustomWinSocket& socket)>;
  using TSocketErrorEvent =
      std::function<void(TClientSocket& sender, TCustomWinSocket& socket, TErrorEvent error_event, int& error_code)>;

  TClientSocket();
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;
  ~TClientSocket();

  TClientWinSocket& Socket() noexcept { return *socket_; }

  bool Active() const noexcept { return active_; }
  // Opens or closes; the value itself follows the Connect and Disconnect
  // notifications.
  void SetActive(bool active);

  // Address, Host, Service (case-insensitive) and Port: an equal value is a
  // no-op; a different one while Active raises ESocketError.
  const std::string& Address() const noexcept { return address_; }
  void SetAddress(const std::string& address);
  const std::string& Host() const noexcept { return host_; }
  void SetHost(const std::string& host);
  int32_t Port() const noexcept { return port_; }
  void SetPort(int32_t port);
  const std::string& Service() const noexcept { return service_; }
  void SetService(const std::string& service);

  TClientType ClientType() const noexcept { return socket_->ClientType(); }
  // A different value while connected raises ESocketError.
  void SetClientType(TClientType type);

  TSocketNotifyEvent OnLookup, OnConnecting, OnConnect, OnDisconnect, OnRead, OnWrite;
  TSocketErrorEvent OnError;

 private:
  void CheckInactive() const;
  void Event(TCustomWinSocket& socket, TSocketEventKind kind);

  std::unique_ptr<TClientWinSocket> socket_;
  bool active_ = false;
  std::string address_;
  std::string host_;
  int32_t port_ = 0;
  std::string service_;
};

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_CLIENT_SOCKET_H_
