#ifndef TARNWICK_TRANSPORT_SOCKET_TRANSPORT_H_
#define TARNWICK_TRANSPORT_SOCKET_TRANSPORT_H_

#include <cassert>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/arrival.h"
#include "base/cancellation.h"
#include "base/ref_counted.h"
#include "protocol/block_socket.h"
#include "protocol/class_catalog.h"
#include "protocol/data_block.h"
#include "transport/class_registry.h"
#include "transport/client_socket.h"
#include "transport/transport.h"

namespace tarnwick {

// Moves whole data blocks over one TCP connection: blocks follow each other
// back to back, each its 8-byte header and then exactly the body size it
// announces. An optional interceptor sees every block in both directions.
// Driven by one thread at a time; it has no lock of its own.
class TSocketTransport : public ITransport {
 public:
  static constexpr int32_t kUnlimited = -1;

  TSocketTransport();

  // Filled in before opening; at most one of address and host is used, the
  // address first.
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetAddress(std::string address) { address_ = std::move(address); }
  void SetPort(int32_t port) { port_ = port; }
  // Class id text of the interceptor, empty for none, and the classes it is
  // made from (which must outlive the transport).
  void SetInterceptGUID(std::string class_id_text, const ClassCatalog& classes = ClassRegistry::Instance()) {
    intercept_guid_ = std::move(class_id_text);
    intercept_classes_ = &classes;
  }

  // Blocks whose body has at least this many bytes are handed out by
  // ReadBlock as soon as their header is in, the body still arriving (see
  // CompleteBlock), so that a large reply can be taken apart while it comes
  // and need not be held whole. kUnlimited (the default) never does; nor
  // does a transport with an interceptor, which sees whole blocks only.
  void SetStreamFrom(int32_t body_size) {
    assert(body_size >= 0 || body_size == kUnlimited);
    stream_from_ = body_size;
  }
  // Ends the waits of this transport and of the readers of its arriving
  // blocks: they raise the reason it is cancelled with.
  void SetCancellation(RefPtr<Cancellation> cancel) override { cancel_ = std::move(cancel); }

  // The socket object while open (also after it closed itself on a
  // failure); null otherwise.
  TClientWinSocket* Socket() const noexcept { return socket_; }

  // The socket descriptor, switched to non-blocking mode; it polls readable
  // when data waits or the peer has closed. -1 when not open.
  int ReadinessEvent() override;
  bool IsOpen() const override;
  // true: resolves and connects unless open, until done or cancelled; "No
  // address specified" without address and host. false: closes unless
  // closed.
  void SetOpen(bool open) override;
  // One whole block, or null when wait is false and none has begun to
  // arrive. Once its first byte is in, the block is read whole.
  RefPtr<IDataBlock> ReadBlock(bool wait, int32_t context) override;
  // Writes the whole block; returns 0.
  int32_t WriteBlock(const RefPtr<IDataBlock>& block) override;
  void CompleteBlock() override;

 protected:
  ~TSocketTransport() override;

 private:
  friend RefPtr<TSocketTransport> TransportOverConnectedSocket(int socket);

  bool ObtainInterceptor();
  // Waits until the socket polls ready for `events`; false on time-out.
  // `timeout` < 0 waits without limit.
  // A cancel raises its reason.
  bool WaitFor(short events, int32_t timeout);
  // Once cancelled: ESocketConnectionError with the reason's message.
  void ThrowIfCancelled() const;
  // Waits for what a step of wire_ needs, or raises its failure: `closed`
  // for the peer's close, the socket object's text naming `api` for a
  // socket error (the socket closes first, as its own transfers do).
  void Await(BlockSocket::Status status, const char* closed, const char* api);
  // Receives exactly `count` bytes of the body being read.
  void ReceiveExactly(uint8_t* buffer, size_t count);
  // CompleteBlock's work; raises on a socket failure or a stopped thread.
  void ReceiveArriving();

  std::string address_;
  std::string host_;
  int32_t port_ = 0;
  std::unique_ptr<TClientSocket> client_socket_;
  TClientWinSocket* socket_ = nullptr;  // owned by client_socket_
  // Blocks in and out over socket_'s descriptor, which it borrows.
  BlockSocket wire_;
  std::string intercept_guid_;
  const ClassCatalog* intercept_classes_ = &ClassRegistry::Instance();
  RefPtr<IDataIntercept> interceptor_;
  bool interceptor_tried_ = false;
  int32_t stream_from_ = kUnlimited;
  // Puts in the rest of the block handed out still arriving.
  ArrivalFiller arriving_;
  RefPtr<Cancellation> cancel_;
};

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_SOCKET_TRANSPORT_H_
