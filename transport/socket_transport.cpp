#include "transport/socket_transport.h"

#include <poll.h>

#include <algorithm>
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
  RefPtr<TSocketTransport> transport = MakeRef<TSocketTransport>();
  auto client = std::make_unique<TClientSocket>();
  client->SetClientType(ctBlocking);
  client->Socket().AdoptSocket(socket);
  transport->socket_ = &client->Socket();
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

void TSocketTransport::ReceiveExactly(uint8_t* buffer, int32_t count) {
  while (count > 0) {
    int32_t received = socket_->ReceiveBytes(buffer, count);
    if (received == 0) throw ESocketConnectionError(kReadError);
    if (received > 0) {
      buffer += received;
      count -= received;
    } else {
      // Would-block: wait for more instead of spinning.
      WaitFor(POLLIN, -1);
    }
  }
}

RefPtr<IDataBlock> TSocketTransport::ReadBlock(bool wait, int32_t /*context*/) {
  // Polling a closed socket would never return.
  if (!IsOpen()) throw ESocketConnectionError(kReadError);
  // Blocks follow each other: the one still arriving comes first.
  CompleteBlock();
  if (!WaitFor(POLLIN, wait ? -1 : 0)) return nullptr;

  // TCP may split anywhere, so each header field is read whole like the
  // body; the signature is checked before the size is waited for.
  uint8_t bytes[BlockHeaderSize];
  ReceiveExactly(bytes, 4);
  BlockHeader::Parse(bytes, 4, BlockHeader::kAnySize);
  ReceiveExactly(bytes + 4, 4);
  const BlockHeader header = *BlockHeader::Parse(bytes, BlockHeaderSize, BlockHeader::kAnySize);
  const int32_t signature = header.signature;
  const int32_t body_size = header.body_size;

  if (stream_from_ >= 0 && body_size >= stream_from_ && intercept_guid_.empty()) {
    RefPtr<IDataBlock> block = NewArrivingDataBlock(signature, body_size, cancel_, &arriving_);
    if (!block) ThrowStreamOutOfMemory();
    return block;
  }

  RefPtr<IDataBlock> block = NewDataBlock();
  block->SetBodySize(body_size);
  block->WriteSignature(signature);
  if (body_size > 0) ReceiveExactly(block->RawMemory() + block->ReservedBytes(), body_size);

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
    const int32_t received = socket_->ReceiveBytes(arriving_.Space(), static_cast<int32_t>(want));
    if (received == 0) throw ESocketConnectionError(kReadError);
    if (received > 0) {
      arriving_.Arrived(static_cast<size_t>(received));
    } else {
      WaitFor(POLLIN, -1);
    }
  }
}

int32_t TSocketTransport::WriteBlock(const RefPtr<IDataBlock>& block) {
  if (!IsOpen()) throw ESocketConnectionError(kWriteError);
  if (ObtainInterceptor()) interceptor_->Outgoing(block);

  iovec whole{block->RawMemory(), static_cast<size_t>(block->BodySize() + block->ReservedBytes())};
  SendPieces(&whole, 1);
  return 0;
}

void TSocketTransport::SendPieces(iovec* pieces, int count) {
  // Nothing at all to send would read as a closed socket.
  while (count > 0 && pieces->iov_len == 0) ++pieces, --count;
  while (count > 0) {
    int64_t sent = socket_->SendGathered(pieces, count);
    if (sent > 0) {
      for (; count > 0 && static_cast<size_t>(sent) >= pieces->iov_len; ++pieces, --count)
        sent -= static_cast<int64_t>(pieces->iov_len);
      if (count > 0) {
        pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + sent;
        pieces->iov_len -= static_cast<size_t>(sent);
      }
    } else if (sent == 0) {
      // The socket closed under us: the block is not delivered, and saying
      // so beats reporting a lost block as written.
      throw ESocketConnectionError(kWriteError);
    } else {
      WaitFor(POLLOUT, -1);
    }
  }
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
