#include "transport/socket_connection.h"

#include <cassert>
#include <utility>

#include "protocol/class_id_text.h"
#include "protocol/exceptions.h"
#include "protocol/variant_conversion.h"
#include "transport/socket_transport.h"

namespace tarnwick {

namespace {

// Only the first three fields decide whether a class id is set.
bool IsClassIdSet(const GUID& id) { return id.Data1 != 0 || id.Data2 != 0 || id.Data3 != 0; }

std::string ClassIdTextOrEmpty(const GUID& id) { return IsClassIdSet(id) ? ClassIdText(id) : std::string(); }

GUID ClassIdOfNameOrZero(const ClassCatalog& classes, const std::string& name) {
  std::optional<GUID> id = classes.ClassIdOfName(name);
  return id ? *id : GUID_NULL;
}

// A class id written as text ("" clears it); the registered name of that
// class, if any, replaces `name`. Text that is no class id changes nothing.
void StoreClassIdText(const ClassCatalog& classes, const std::string& text, GUID& class_id, std::string& name) {
  if (text.empty()) {
    class_id = GUID_NULL;
    return;
  }
  class_id = ParseClassIdText(text);
  if (std::optional<std::string> found = classes.NameOfClassId(class_id)) name = *found;
}

bool IsReply(IDataBlock& block) { return (block.ReadSignature() & ReplySignature) == ReplySignature; }

const char kNoReturnValue[] = "Expected return value not received";

}  // namespace

// ---- TCustomConnection ----

void TCustomConnection::SetConnected(bool value) {
  if (value == IsConnected()) return;
  if (value) {
    if (before_connect_) before_connect_(*this);
    OpenConnection();
    if (after_connect_) after_connect_(*this);
  } else {
    if (before_disconnect_) before_disconnect_(*this);
    CloseConnection();
    if (after_disconnect_) after_disconnect_(*this);
  }
}

// ---- TCustomRemoteServer ----

void TCustomRemoteServer::SetServerObject(const Variant& value) {
  // Releasing the old object may send a free-object request through the
  // connection; let that happen once the new value is in place.
  Variant old = std::move(server_object_);
  server_object_ = value;
}

// ---- TDispatchConnection ----

void TDispatchConnection::SetServerName(const std::string& name) {
  if (name == server_name_) return;
  SetConnected(false);
  server_class_id_ = ClassIdOfNameOrZero(Classes(), name);
  server_name_ = name;
}

std::string TDispatchConnection::ServerGUID() const { return ClassIdTextOrEmpty(server_class_id_); }

void TDispatchConnection::SetServerGUID(const std::string& text) {
  SetConnected(false);
  StoreClassIdText(Classes(), text, server_class_id_, server_name_);
}

void TDispatchConnection::SetConnected(bool value) {
  const bool login = login_prompt_ && value && !IsConnected();
  std::string username;
  const std::string password;  // there is no login dialog
  if (login && on_get_username_) on_get_username_(*this, username);
  TCustomRemoteServer::SetConnected(value);
  if (login && IsConnected() && on_login_) on_login_(*this, username, password);
}

bool TDispatchConnection::IsConnected() const {
  Variant object = ServerObject();
  if (object.Type() == VT_NULL || object.Type() == VT_EMPTY) return false;
  return ToDispatch(object) != nullptr;  // other kinds fail the cast
}

void TDispatchConnection::CloseConnection() {
  if (ServerObject().Type() != VT_NULL) SetServerObject(Variant::Null());
}

// ---- TStreamedConnection ----

TStreamedConnection::TStreamedConnection(RefPtr<Cancellation> cancel, const ClassCatalog& classes)
    : TDispatchConnection(classes), cancel_(std::move(cancel)) {
  assert(cancel_);
}

TStreamedConnection::~TStreamedConnection() {
  try {
    SetConnected(false);
  } catch (...) {
    // A destructor cannot pass it on; the transport is let go below anyway.
  }
  interpreter_.reset();
  reply_queue_.reset();
  transport_thread_.reset();  // stops it if still running
  direct_transport_.reset();
}

void TStreamedConnection::SetSupportCallbacks(bool value) {
  SetConnected(false);
  support_callbacks_ = value;
}

void TStreamedConnection::SetInterceptName(const std::string& name) {
  if (name == intercept_name_) return;
  SetConnected(false);
  intercept_class_id_ = ClassIdOfNameOrZero(Classes(), name);
  intercept_name_ = name;
}

std::string TStreamedConnection::InterceptGUID() const { return ClassIdTextOrEmpty(intercept_class_id_); }

void TStreamedConnection::SetInterceptGUID(const std::string& text) {
  SetConnected(false);
  StoreClassIdText(Classes(), text, intercept_class_id_, intercept_name_);
}

TCustomDataBlockInterpreter& TStreamedConnection::Interpreter() {
  if (!interpreter_) interpreter_ = std::make_unique<TDataBlockInterpreter>(this, Classes(), "Sockets");
  return *interpreter_;
}

void TStreamedConnection::OpenConnection() {
  try {
    std::string server = ServerGUID();
    if (server.empty()) server = ServerName();
    if (server.empty())
      throw Exception(Format("Cannot connect, %s must contain a valid ServerName or ServerGUID", Name().c_str()));
    OpenTransport();
    Variant object = Interpreter().RemoteCreateObject(server);
    SetServerObject(object);
  } catch (...) {
    CloseAfterFailure();
    throw;
  }
}

void TStreamedConnection::CloseConnection() {
  TDispatchConnection::CloseConnection();
  CloseTransport();
}

Variant TStreamedConnection::ListServers() {
  const bool was_closed = !IsConnected();
  Variant servers;
  try {
    if (was_closed) OpenTransport();
    servers = Interpreter().RemoteServerList();
  } catch (...) {
    if (was_closed) CloseAfterFailure();
    throw;
  }
  if (was_closed) CloseTransport();
  return servers;
}

void TStreamedConnection::OpenTransport() {
  // Never two transports: whatever still runs (only possible after an
  // opening that left no server object) is stopped first.
  if (transport_thread_ || direct_transport_) StopTransport();
  RefPtr<ITransport> transport = MakeTransport();
  if (!transport) return;

  if (!support_callbacks_) {
    transport->SetCancellation(cancel_);
    direct_transport_ = std::move(transport);
    direct_transport_->SetOpen(true);
    return;
  }
  if (!reply_queue_) reply_queue_ = HandOffQueue::MakeReplyQueue();
  RefPtr<TTransportThread> thread = MakeRef<TTransportThread>(reply_queue_, std::move(transport), cancel_);
  transport_thread_ = thread;
  thread->WaitUntilReady();
}

void TStreamedConnection::CloseAfterFailure() {
  // A reply that failed to arrive outranks what was found in its first bytes.
  AwaitReply();
  try {
    CloseTransport();
  } catch (...) {
    // The request's own failure is the one to report.
  }
}

void TStreamedConnection::AwaitReply() {
  ByteReader reply = std::move(reply_in_flight_);
  reply_in_flight_.Reset();
  reply.ReadToEnd();
}

void TStreamedConnection::CloseTransport() {
  std::exception_ptr unfinished;
  try {
    AwaitReply();
  } catch (...) {
    unfinished = std::current_exception();
  }
  StopTransport();
  if (unfinished) std::rethrow_exception(unfinished);
}

void TStreamedConnection::StopTransport() {
  reply_in_flight_.Reset();
  if (RefPtr<TTransportThread> thread = transport_thread_) {
    thread->Stop();
    transport_thread_.reset();
    // What the old thread left queued must not reach the next opening.
    const uint64_t source = thread->Source();
    reply_queue_->Purge([source](const HandOffEntry& entry) {
      return entry.source == source ? HandOffQueue::Verdict::kDrop : HandOffQueue::Verdict::kLeave;
    });
    return;
  }
  if (RefPtr<ITransport> transport = std::move(direct_transport_)) transport->SetOpen(false);
}

void TStreamedConnection::RaiseTransportError(std::exception_ptr failure) { std::rethrow_exception(failure); }

RefPtr<IDataBlock> TStreamedConnection::Transmit(const RefPtr<IDataBlock>& block, bool wait_for_reply) {
  RefPtr<IDataBlock> result;
  if (RefPtr<TTransportThread> thread = transport_thread_) {
    result = TransmitThreaded(thread, block, wait_for_reply);
  } else if (RefPtr<ITransport> transport = direct_transport_) {
    int32_t context = transport->WriteBlock(block);
    result = transport->ReadBlock(wait_for_reply, context);
  }
  if (!result) return nullptr;
  reply_in_flight_ = result->StillArriving();
  if ((result->ReadSignature() & ActionMask) == ActionError) Interpreter().HandleBlock(result);
  return result;
}

RefPtr<IDataBlock> TStreamedConnection::TransmitThreaded(const RefPtr<TTransportThread>& thread,
                                                         const RefPtr<IDataBlock>& block, bool wait) {
  // Held here: serving a request below may close the connection meanwhile.
  RefPtr<HandOffQueue> replies = reply_queue_;
  const uint64_t source = thread->Source();
  auto ended = [&thread] { return thread->Ended(); };
  // Entries of earlier openings are dropped.
  auto select_for = [source](HandOffKind wanted1, HandOffKind wanted2) {
    return [=](const HandOffEntry& entry) {
      if (entry.source != source) return HandOffQueue::Verdict::kDrop;
      if (entry.kind == wanted1 || entry.kind == wanted2) return HandOffQueue::Verdict::kTake;
      return HandOffQueue::Verdict::kLeave;
    };
  };

  thread->PostRequest(block, wait);
  // Each wait looks only at the kinds it can end on, so the blocks that pile
  // up while a request is served are never passed over. A cancel (a quit)
  // ends every wait, nested ones too.
  if (!wait) {
    // Ends at its SendDone, at a cancel or when the thread has ended.
    replies->Wait(cancel_, select_for(HandOffKind::kSendDone, HandOffKind::kSendDone), ended,
                  KindBit(HandOffKind::kSendDone));
    return nullptr;
  }
  const HandOffQueue::Selector select = select_for(HandOffKind::kBlockArrived, HandOffKind::kThreadFailure);
  const HandOffKinds watched = KindBit(HandOffKind::kBlockArrived) | KindBit(HandOffKind::kThreadFailure);
  for (;;) {
    std::optional<HandOffEntry> entry = replies->Wait(cancel_, select, ended, watched);
    // No entry: cancelled, or the thread has ended and its failure was
    // taken before.
    if (!entry) throw Exception(kNoReturnValue);
    if (entry->kind == HandOffKind::kThreadFailure) RaiseTransportError(entry->failure);
    if (IsReply(*entry->block)) return entry->block;
    Interpreter().HandleBlock(entry->block);
  }
}

// ---- TSocketConnection ----

namespace {
// Smaller bodies arrive whole before anyone reads them.
constexpr int32_t kStreamBodiesFrom = 1 << 20;
}  // namespace

void TSocketConnection::SetHost(const std::string& host) {
  if (!host.empty()) address_.clear();
  host_ = host;
}

void TSocketConnection::SetAddress(const std::string& address) {
  if (!address.empty()) host_.clear();
  address_ = address;
}

RefPtr<ITransport> TSocketConnection::MakeTransport() {
  // The poll-based waits of the transport and its thread always exist here,
  // so there is no check for them.
  if (address_.empty() && host_.empty()) throw ESocketConnectionError("No address specified");
  RefPtr<TSocketTransport> transport = MakeRef<TSocketTransport>();
  transport->SetHost(host_);
  transport->SetAddress(address_);
  transport->SetPort(port_);
  transport->SetInterceptGUID(InterceptGUID(), Classes());
  // With a transport thread of its own, a large reply is taken apart while
  // it arrives (the thread reads on); read directly, it must come whole.
  if (SupportCallbacks()) transport->SetStreamFrom(kStreamBodiesFrom);
  return transport;
}

}  // namespace tarnwick
