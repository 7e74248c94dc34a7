#ifndef TARNWICK_TRANSPORT_SOCKET_CONNECTION_H_
#define TARNWICK_TRANSPORT_SOCKET_CONNECTION_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "base/cancellation.h"
#include "base/ref_counted.h"
#include "protocol/class_catalog.h"
#include "protocol/data_block.h"
#include "protocol/data_block_interpreter.h"
#include "protocol/ole_types.h"
#include "protocol/send_data_block.h"
#include "protocol/variant.h"
#include "transport/class_registry.h"
#include "transport/hand_off_queue.h"
#include "transport/transport.h"
#include "transport/transport_thread.h"

namespace tarnwick {

// A connection with an open/close sequence framed by four events. Used from
// one thread, its owner's; events run there.
class TCustomConnection {
 public:
  using TNotifyEvent = std::function<void(TCustomConnection& sender)>;

  TCustomConnection() = default;
  virtual ~TCustomConnection() = default;

  TCustomConnection(const TCustomConnection&) = delete;
  TCustomConnection& operator=(const TCustomConnection&) = delete;

  // Empty unless set; it appears in the "Cannot connect" message.
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  bool Connected() const { return IsConnected(); }
  // Opens or closes: Before event, the work, After event. Writing what
  // Connected reads already does nothing. A failure ends the sequence there.
  virtual void SetConnected(bool value);

  void SetBeforeConnect(TNotifyEvent event) { before_connect_ = std::move(event); }
  void SetAfterConnect(TNotifyEvent event) { after_connect_ = std::move(event); }
  void SetBeforeDisconnect(TNotifyEvent event) { before_disconnect_ = std::move(event); }
  void SetAfterDisconnect(TNotifyEvent event) { after_disconnect_ = std::move(event); }

 protected:
  virtual void OpenConnection() {}
  virtual void CloseConnection() {}
  virtual bool IsConnected() const { return false; }

 private:
  std::string name_;
  TNotifyEvent before_connect_;
  TNotifyEvent after_connect_;
  TNotifyEvent before_disconnect_;
  TNotifyEvent after_disconnect_;
};

// A connection that holds a remote server object while open.
class TCustomRemoteServer : public TCustomConnection {
 public:
  // A copy sharing the dispatch reference; VT_EMPTY when never opened,
  // VT_NULL after closing. Reading never opens.
  virtual Variant ServerObject() const { return server_object_; }
  // The names of the servers the peer offers; VT_NULL at this layer.
  virtual Variant ListServers() { return Variant::Null(); }

 protected:
  virtual void SetServerObject(const Variant& value);

 private:
  Variant server_object_;
};

// Names the server object to create, and offers a login step.
class TDispatchConnection : public TCustomRemoteServer {
 public:
  using TGetUsernameEvent = std::function<void(TCustomConnection& sender, std::string& username)>;
  using TLoginEvent =
      std::function<void(TCustomConnection& sender, const std::string& username, const std::string& password)>;

  // Names and class ids are looked up in `classes`, which must outlive the
  // connection.
  explicit TDispatchConnection(const ClassCatalog& classes = ClassRegistry::Instance()) : classes_(classes) {}

  // A different text closes the connection and looks the name up in the
  // class registry (not found: the server class id becomes all zero).
  const std::string& ServerName() const { return server_name_; }
  void SetServerName(const std::string& name);
  // The server class id as braced text; empty when its first 8 bytes are
  // zero. A write always closes; text that is no class id then fails.
  std::string ServerGUID() const;
  void SetServerGUID(const std::string& text);

  bool LoginPrompt() const { return login_prompt_; }
  void SetLoginPrompt(bool value) { login_prompt_ = value; }
  void SetOnGetUsername(TGetUsernameEvent event) { on_get_username_ = std::move(event); }
  void SetOnLogin(TLoginEvent event) { on_login_ = std::move(event); }

  // With LoginPrompt, opening asks OnGetUsername first and reports OnLogin
  // (empty password) once open. Nothing of it is sent.
  void SetConnected(bool value) override;

 protected:
  // Open exactly while ServerObject holds a dispatch reference.
  bool IsConnected() const override;
  // Drops the server object (ServerObject := VT_NULL).
  void CloseConnection() override;

  const GUID& ServerClassId() const { return server_class_id_; }
  const ClassCatalog& Classes() const { return classes_; }

 private:
  const ClassCatalog& classes_;
  std::string server_name_;
  GUID server_class_id_{};
  bool login_prompt_ = false;
  TGetUsernameEvent on_get_username_;
  TLoginEvent on_login_;
};

// Carries its requests over a block transport: on a transport thread of its
// own (SupportCallbacks, the default) or directly on the owner's thread.
class TStreamedConnection : public TDispatchConnection, public ISendDataBlock {
 public:
  // Every wait of its transports (connect, socket, arriving bytes) ends
  // with the reason `cancel` is cancelled with, and a Transmit waiting for
  // its reply then raises Exception "Expected return value not received".
  // Serves the peer the classes of `classes` and makes the interceptor
  // from them; `classes` must outlive the connection.
  explicit TStreamedConnection(RefPtr<Cancellation> cancel, const ClassCatalog& classes = ClassRegistry::Instance());
  // Closes (with its events), then destroys the interpreter, which detaches
  // every proxy it made, then lets go of the transport.
  ~TStreamedConnection() override;

  // Changing the mode closes an open connection, also with the same value.
  bool SupportCallbacks() const { return support_callbacks_; }
  void SetSupportCallbacks(bool value);
  // As ServerName and ServerGUID, for the block interceptor.
  const std::string& InterceptName() const { return intercept_name_; }
  void SetInterceptName(const std::string& name);
  std::string InterceptGUID() const;
  void SetInterceptGUID(const std::string& text);

  // Asks the peer for its servers; opens and closes a transport around the
  // request when closed. Runs no event.
  Variant ListServers() override;

  // Sends `block`; with `wait_for_reply` returns the reply, having served
  // every request from the peer that arrived meanwhile. Null when no
  // transport runs. An error reply raises the peer's text.
  //
  // A large reply is handed out while its body still arrives, so its caller
  // may fail on its first bytes. Such a failure must not be what the user
  // sees when the reply never arrives whole: the outcome is what the same
  // bytes give when the block is read whole before any of it is decoded.
  // So the reply is read to its end before the connection closes (and
  // AwaitReply lets a caller do so before it commits to a success); a
  // failure of its transfer is raised then, in place of whatever the caller
  // found in its first bytes. Only a quit ends that wait early.
  RefPtr<IDataBlock> Transmit(const RefPtr<IDataBlock>& block, bool wait_for_reply) override;

  // Reads the reply last handed out to its end, giving its bytes back as
  // they come, and raises the failure that ended its transfer, if any.
  // Nothing to do when it arrived whole already.
  void AwaitReply();

 protected:
  void OpenConnection() override;
  void CloseConnection() override;

  // Threaded: starts the thread and waits until it runs (it connects after
  // that). Direct: connects here.
  virtual void OpenTransport();
  // Reads the reply in flight to its end (see Transmit), then stops the
  // transport, joining its thread; raises the reply's transfer failure after
  // stopping.
  virtual void CloseTransport();
  // A closed transport for the current settings; none at this layer.
  virtual RefPtr<ITransport> MakeTransport() { return nullptr; }
  [[noreturn]] virtual void RaiseTransportError(std::exception_ptr failure);
  // Made on first need, kept until destruction.
  virtual TCustomDataBlockInterpreter& Interpreter();

  // The running (or ended-but-known) transport thread; null when none.
  const RefPtr<TTransportThread>& TransportThread() const { return transport_thread_; }

 private:
  // Stops the transport without waiting for a reply in flight.
  void StopTransport();
  // After a request failed: reads the reply in flight to its end, raising
  // its transfer failure, then closes; a failure to close is not reported.
  void CloseAfterFailure();
  RefPtr<IDataBlock> TransmitThreaded(const RefPtr<TTransportThread>& thread, const RefPtr<IDataBlock>& block,
                                      bool wait);

  bool support_callbacks_ = true;
  std::string intercept_name_;
  GUID intercept_class_id_{};
  std::unique_ptr<TCustomDataBlockInterpreter> interpreter_;
  RefPtr<TTransportThread> transport_thread_;
  RefPtr<ITransport> direct_transport_;
  RefPtr<HandOffQueue> reply_queue_;
  // The bytes of the reply last handed out while it was still arriving.
  ByteReader reply_in_flight_;
  const RefPtr<Cancellation> cancel_;
};

// The connection to a socket server: where it listens.
class TSocketConnection : public TStreamedConnection {
 public:
  // See TStreamedConnection.
  explicit TSocketConnection(RefPtr<Cancellation> cancel, const ClassCatalog& classes = ClassRegistry::Instance())
      : TStreamedConnection(std::move(cancel), classes) {}

  // At most one of Host and Address is non-empty: a non-empty write empties
  // the other. Read when the transport is made; writes never close.
  const std::string& Host() const { return host_; }
  void SetHost(const std::string& host);
  const std::string& Address() const { return address_; }
  void SetAddress(const std::string& address);
  int32_t Port() const { return port_; }
  void SetPort(int32_t port) { port_ = port; }

 protected:
  // "No address specified" without Host and Address.
  RefPtr<ITransport> MakeTransport() override;

 private:
  std::string host_;
  std::string address_;
  int32_t port_ = 211;
};

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_SOCKET_CONNECTION_H_
