#ifndef TARNWICK_PROTOCOL_DATA_BLOCK_INTERPRETER_H_
#define TARNWICK_PROTOCOL_DATA_BLOCK_INTERPRETER_H_

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/class_catalog.h"
#include "protocol/data_block.h"
#include "protocol/ole_types.h"
#include "protocol/send_data_block.h"
#include "protocol/value_codec.h"
#include "protocol/variant.h"

namespace tarnwick {

class TDataDispatch;

// Action codes (the low byte of a signature).
constexpr int32_t ActionError = 0x01;
constexpr int32_t ActionInvoke = 0x02;
constexpr int32_t ActionGetIDs = 0x03;
constexpr int32_t ActionCreateObject = 0x04;
constexpr int32_t ActionFreeObject = 0x05;
constexpr int32_t ActionGetServers = 0x10;
constexpr int32_t ActionGetAppServers = 0x12;

// The category under which application servers are registered.
constexpr GUID CATID_AppServer{0x13E85B3C, 0x9508, 0x11D2, {0xAB, 0x63, 0x00, 0xC0, 0x4F, 0xA3, 0x5C, 0xFA}};

// The request/reply layer: the calling side turns calls into request blocks
// and replies into results; the serving side answers the peer's requests.
// One per connection; every operation runs on the connection's owner thread.
// This is what the connection and the proxies call.
class TCustomDataBlockInterpreter {
 public:
  virtual ~TCustomDataBlockInterpreter() = default;

  virtual void AddProxy(TDataDispatch* proxy) = 0;
  virtual void RemoveProxy(TDataDispatch* proxy) = 0;
  virtual void RemoteFreeObject(int32_t id) = 0;
  virtual HRESULT RemoteGetIDsOfNames(int32_t id, const GUID& iid, const char16_t* const* names, uint32_t name_count,
                                      LCID locale, DISPID* ids) = 0;
  virtual HRESULT RemoteInvoke(int32_t id, DISPID dispatch_id, const GUID& iid, LCID locale, uint16_t flags,
                               DISPPARAMS* params, Variant* result, EXCEPINFO* excep_info, uint32_t* arg_error) = 0;
  virtual Variant RemoteServerList() = 0;
  virtual Variant RemoteCreateObject(const std::string& name) = 0;
  virtual void HandleBlock(const RefPtr<IDataBlock>& block) = 0;
};

// Values travel through a ValueCodec over this interpreter's objects: the
// local object table and the proxy list.
class TDataBlockInterpreter : public TCustomDataBlockInterpreter, public IObjectReferences {
 public:
  // `sender` and `classes` must outlive the interpreter; `classes` are the
  // classes the serving side may make; `check_value_name` is the
  // registration value that must read "1" before a class is served ("" = none).
  TDataBlockInterpreter(ISendDataBlock* sender, const ClassCatalog& classes, std::string check_value_name);
  ~TDataBlockInterpreter() override;  // detaches every live proxy

  TDataBlockInterpreter(const TDataBlockInterpreter&) = delete;
  TDataBlockInterpreter& operator=(const TDataBlockInterpreter&) = delete;

  // Proxy bookkeeping; the list holds no references.
  void AddProxy(TDataDispatch* proxy) override;
  void RemoveProxy(TDataDispatch* proxy) override;

  // Calling side (data_block_interpreter.cpp). Waiting requests raise
  // Exception "Expected return value not received" when no reply comes back,
  // and the peer's text when the reply is an error reply.
  void RemoteFreeObject(int32_t id) override;
  // Serves one name only: any other count answers E_NOTIMPL without traffic.
  HRESULT RemoteGetIDsOfNames(int32_t id, const GUID& iid, const char16_t* const* names, uint32_t name_count,
                              LCID locale, DISPID* ids) override;
  // Sends the whole argument set, then writes the returned by-reference
  // values back through the entries and fills `result` (when given) and the
  // exception information's code and description (on DISP_E_EXCEPTION).
  HRESULT RemoteInvoke(int32_t id, DISPID dispatch_id, const GUID& iid, LCID locale, uint16_t flags, DISPPARAMS* params,
                       Variant* result, EXCEPINFO* excep_info, uint32_t* arg_error) override;
  Variant RemoteServerList() override;
  Variant RemoteCreateObject(const std::string& name) override;

  // Serving side (request_serving.cpp).
  virtual Variant InstantiateClass(const GUID& class_id);
  virtual Variant CreateLocalObject(const std::string& name);
  int32_t RegisterLocalObject(const Variant& value) override;
  // A new proxy, entered in the proxy list.
  RefPtr<IDispatch> NewProxy(int32_t remote_object_id) override;
  // Raises for an id that names no live object; never yields null.
  virtual RefPtr<IDispatch> AcquireLocalObject(int32_t id);
  virtual void ReturnLocalObject(int32_t id, const RefPtr<IDispatch>& object);
  virtual void DropLocalObject(int32_t id);
  virtual bool MayCreateClass(const GUID& class_id) const;
  // Most objects the peer may hold from this side at once (at least 1). A
  // registration beyond them fails, so a create request gets an error reply.
  static constexpr int32_t kDefaultMaxLocalObjects = 4096;
  void SetMaxLocalObjects(int32_t count);
  int32_t MaxLocalObjects() const { return max_local_objects_; }
  // Registered names of the classes this side offers, filtered by the check
  // value; in registry order.
  std::vector<std::string> ListMarkedServers() const;
  std::vector<std::string> ListCategoryServers() const;

  // Serves one block that is not an awaited reply; an error block raises its
  // text once the whole block is in, every other failure is answered with an
  // error reply.
  void HandleBlock(const RefPtr<IDataBlock>& block) override;
  // Hook for action codes HandleBlock does not know; answers false here.
  virtual bool HandleCustomAction(int32_t action, const RefPtr<IDataBlock>& block);

  // The live proxies, oldest first.
  std::vector<TDataDispatch*> Proxies() const { return {proxies_.begin(), proxies_.end()}; }
  const Variant& LocalObjects() const { return local_objects_; }
  const std::string& CheckValueName() const { return check_value_name_; }

 private:
  // Sends a finished request; for a waiting one returns the reply block,
  // never null.
  RefPtr<IDataBlock> SendRequest(const RefPtr<IDataBlock>& block, int32_t action, bool wait);

  void ServeCreateObject(const RefPtr<IDataBlock>& block);
  void ServeFreeObject(const RefPtr<IDataBlock>& block);
  void ServeGetIDs(const RefPtr<IDataBlock>& block);
  void ServeInvoke(const RefPtr<IDataBlock>& block);
  void ServeServerList(const RefPtr<IDataBlock>& block, int32_t action);
  void SendErrorReply(const RefPtr<IDataBlock>& block, const std::string& message);

  // Not counted. A reply may bring many object references, so adding and
  // removing one costs the same however many live.
  std::list<TDataDispatch*> proxies_;
  std::unordered_map<TDataDispatch*, std::list<TDataDispatch*>::iterator> proxy_positions_;
  Variant local_objects_;
  // The clear slots of local_objects_; the lowest is reused first.
  std::set<int32_t> free_slots_;
  int32_t max_local_objects_ = kDefaultMaxLocalObjects;
  ISendDataBlock* block_sender_;
  const ClassCatalog& classes_;
  std::string check_value_name_;
  ValueCodec codec_{*this};
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_DATA_BLOCK_INTERPRETER_H_
