#include "transport/socket_transport.h"

#include <poll.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "protocol/class_id_text.h"
#include "protocol/exceptions.h"
#include "transport/socket_transport_testing.h"

namespace tarnwick {

namespace {

const char kReadError[] = "Error reading from socket";
const char kWriteError[] = "Error writing to socket";

// What one receive of an arriving body asks for at most, so that its
// readers hear of new bytes often.
constexpr size_t kArrivalPiece = size_t{256} << 10;
// A filler held back by its readers looks at its socket this often.
constexpr std::chrono::milliseconds kRoomRecheck{100};

}  // namespace

TSocketTransport::TSocketTransport() = default;

TSocketTransport::~TSocketTransport() {
  interceptor_.reset();
  try {
    SetOpen(false);
  } catch (const Exception&) {
    // The descriptor is released even when close() reports a failure.
  }
}

RefPtr<TSocketTransport> TransportOverConnectedSocket(int socket) {
  assert(socket >= 0);
  RefPtr<TSocketTransport> transport = MakeRef<TSocketTransport>();
  auto client = std::make_unique<TClientSocket>();
  client->SetClientType(ctBlocking);
  client->Socket().AdoptSocket(socket);
  transport->socket_ = &client->Socket();
  transport->wire_ = BlockSocket(socket);
  transport->client_socket_ = std::move(client);
  return transport;
}

int TSocketTransport::ReadinessEvent() {
  if (!IsOpen()) return INVALID_SOCKET;
  socket_->SetNonBlocking(true);
  return socket_->SocketHandle();
}

bool TSocketTransport::IsOpen() const { return socket_ != nullptr && socket_->Connected(); }

void TSocketTransport::SetOpen(bool open) {
  if (open) {
    if (IsOpen()) return;
    if (address_.empty() && host_.empty()) throw ESocketConnectionError("No address specified");
    auto client = std::make_unique<TClientSocket>();
    client->SetClientType(ctBlocking);
    TClientWinSocket* socket = &client->Socket();
    socket->SetCancellation(cancel_);
    client->SetPort(port_);
    if (!address_.empty())
      client->SetAddress(address_);
    else
      client->SetHost(host_);
    client->SetActive(true);
    socket_ = nullptr;
    client_socket_ = std::move(client);
    socket_ = socket;
    wire_ = BlockSocket(socket->SocketHandle());
    return;
  }
  // Closed under a block that was still arriving: its readers must not
  // wait for bytes that will never come.
  arriving_.Fail(std::make_exception_ptr(ESocketConnectionError(kReadError)));
  if (!IsOpen()) return;
  // The component goes with this scope even if the close reports a failure.
  std::unique_ptr<TClientSocket> client = std::move(client_socket_);
  TClientWinSocket* socket = socket_;
  socket_ = nullptr;
  wire_ = BlockSocket();
  socket->DropSocket(socket->SocketHandle());
}

bool TSocketTransport::WaitFor(short events, int32_t timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout < 0 ? 0 : timeout);
  for (;;) {
    // A socket that closed itself has no descriptor left to wait on; the
    // next send or receive reports it.
    int fd = socket_->SocketHandle();
    if (fd == INVALID_SOCKET) return true;
    int wait_ms = -1;
    if (timeout >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    pollfd entries[2] = {{fd, events, 0}, {cancel_ ? cancel_->Fd() : -1, POLLIN, 0}};
    int result = poll(entries, 2, wait_ms);
    ThrowIfCancelled();
    if (result > 0) return true;
    if (result == 0) return false;
    int code = errno;
    if (code != EINTR) throw ESocketConnectionError(SocketErrorText(code));
  }
}

void TSocketTransport::ThrowIfCancelled() const {
  if (!cancel_ || !cancel_->Cancelled()) return;
  try {
    cancel_->ThrowIfCancelled();
  } catch (const Exception& e) {
    // A cancelled wait ends the connection, as a broken one does.
    throw ESocketConnectionError(e.Message());
  }
}

void TSocketTransport::Await(BlockSocket::Status status, const char* closed, const char* api) {
  switch (status) {
    case BlockSocket::Status::kDone:
      return;
    case BlockSocket::Status::kWaitReadable:
      WaitFor(POLLIN, -1);
      return;
    case BlockSocket::Status::kWaitWritable:
      WaitFor(POLLOUT, -1);
      return;
    case BlockSocket::Status::kClosed:
      throw ESocketConnectionError(closed);
    case BlockSocket::Status::kFailed: {
      // As the socket object fails its own transfers: closed, then raised.
      const int code = wire_.Error();
      socket_->DropSocket(socket_->SocketHandle());
      wire_ = BlockSocket();  // the number may soon name another descriptor
      throw ESocketError(SocketErrorMessage(code, api));
    }
  }
}

void TSocketTransport::ReceiveExactly(uint8_t* buffer, size_t count) {
  while (count > 0) {
    size_t received = 0;
    Await(wire_.ReceiveBody(buffer, count, &received), kReadError, "recv");
    buffer += received;
    count -= received;
  }
}

RefPtr<IDataBlock> TSocketTransport::ReadBlock(bool wait, int32_t /*context*/) {
  // Polling a closed socket would never return.
  if (!IsOpen()) throw ESocketConnectionError(kReadError);
  // Blocks follow each other: the one still arriving comes first.
  CompleteBlock();
  if (!WaitFor(POLLIN, wait ? -1 : 0)) return nullptr;

  wire_.StartRead(BlockHeader::kAnySize);
  for (BlockSocket::Status status; (status = wire_.ReceiveHeader()) != BlockSocket::Status::kDone;)
    Await(status, kReadError, "recv");
  const int32_t signature = wire_.Header().signature;
  const int32_t body_size = wire_.Header().body_size;

  if (stream_from_ >= 0 && body_size >= stream_from_ && intercept_guid_.empty()) {
    RefPtr<IDataBlock> block = NewArrivingDataBlock(signature, body_size, cancel_, &arriving_);
    if (!block) ThrowStreamOutOfMemory();
    return block;
  }

  RefPtr<IDataBlock> block = NewDataBlock();
  block->SetBodySize(body_size);
  block->WriteSignature(signature);
  ReceiveExactly(block->RawMemory() + block->ReservedBytes(), static_cast<size_t>(body_size));

  if (ObtainInterceptor()) interceptor_->Incoming(block);
  return block;
}

void TSocketTransport::CompleteBlock() {
  if (!arriving_.Active()) return;
  try {
    ReceiveArriving();
  } catch (const Exception& e) {
    // The readers get an exception object of their own: this one travels on
    // to the transport's owner.
    arriving_.Fail(std::make_exception_ptr(ESocketConnectionError(e.Message())));
    throw;
  } catch (...) {
    arriving_.Fail(std::make_exception_ptr(ESocketConnectionError(kReadError)));
    throw;
  }
  arriving_.Finish();
}

void TSocketTransport::ReceiveArriving() {
  while (!arriving_.Done()) {
    size_t room = 0;
    try {
      room = arriving_.WaitForRoom(std::chrono::steady_clock::now() + kRoomRecheck);
    } catch (...) {
      ThrowIfCancelled();
      throw;
    }
    if (room <= arriving_.Filled()) {
      // Held back by slow readers (a stop or quit ends the room wait
      // itself). A socket reset or closed meanwhile ends the block too.
      pollfd entry{socket_->SocketHandle(), 0, 0};
      if (entry.fd == INVALID_SOCKET || (poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR))))
        throw ESocketConnectionError(kReadError);
      continue;
    }
    const size_t want = std::min(room - arriving_.Filled(), kArrivalPiece);
    size_t received = 0;
    Await(wire_.ReceiveBody(arriving_.Space(), want, &received), kReadError, "recv");
    if (received > 0) arriving_.Arrived(received);
  }
}

int32_t TSocketTransport::WriteBlock(const RefPtr<IDataBlock>& block) {
  if (!IsOpen()) throw ESocketConnectionError(kWriteError);
  // A block handed out still arriving is read to its end first, or its rest
  // would be taken for the reply to this one.
  assert(!arriving_.Active() && "CompleteBlock comes before the next write");
  if (ObtainInterceptor()) interceptor_->Outgoing(block);

  iovec whole{block->RawMemory(), static_cast<size_t>(block->BodySize() + block->ReservedBytes())};
  wire_.StartSend(&whole, 1);
  for (BlockSocket::Status status; (status = wire_.Send()) != BlockSocket::Status::kDone;)
    Await(status, kWriteError, "send");
  return 0;
}

bool TSocketTransport::ObtainInterceptor() {
  if (!interceptor_ && !intercept_guid_.empty() && !interceptor_tried_) {
    interceptor_tried_ = true;
    try {
      RefPtr<IUnknown> face = intercept_classes_->CreateInstance(ParseClassIdText(intercept_guid_), IID_IDataIntercept);
      interceptor_ = RefPtr<IDataIntercept>(dynamic_cast<IDataIntercept*>(face.get()));
    } catch (...) {
      // Without a usable interceptor the blocks pass as they are.
    }
  }
  return static_cast<bool>(interceptor_);
}

}  // namespace tarnwick
