#ifndef TARNWICK_PROTOCOL_DATA_BLOCK_INTERPRETER_H_
#define TARNWICK_PROTOCOL_DATA_BLOCK_INTERPRETER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/data_block.h"
#include "protocol/ole_types.h"
#include "protocol/send_data_block.h"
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

// What ReadValue reports besides the value.
struct ReadFlags {
  bool WasByRef = false;       // the type field had VT_BYREF
  bool WasVariantRef = false;  // the type field was exactly 0x4000
};

// The request/reply layer: the calling side turns calls into request blocks
// and replies into results; the serving side answers the peer's requests.
// One per connection; every operation runs on the connection's owner thread.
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
  virtual Variant InstantiateClass(const GUID& class_id) = 0;
  virtual Variant CreateLocalObject(const std::string& name) = 0;
  virtual int32_t RegisterLocalObject(const Variant& value) = 0;
  virtual RefPtr<IDispatch> AcquireLocalObject(int32_t id) = 0;
  virtual void ReturnLocalObject(int32_t id, const RefPtr<IDispatch>& object) = 0;
  virtual void DropLocalObject(int32_t id) = 0;
  virtual bool MayCreateClass(const GUID& class_id) = 0;
  virtual Variant RemoteCreateObject(const std::string& name) = 0;
  virtual void HandleBlock(const RefPtr<IDataBlock>& block) = 0;
};

class TDataBlockInterpreter : public TCustomDataBlockInterpreter {
 public:
  // `sender` must outlive the interpreter; `check_value_name` is the
  // registration value that must read "1" before a class is served ("" = none).
  TDataBlockInterpreter(ISendDataBlock* sender, std::string check_value_name);
  ~TDataBlockInterpreter() override;  // detaches every live proxy

  TDataBlockInterpreter(const TDataBlockInterpreter&) = delete;
  TDataBlockInterpreter& operator=(const TDataBlockInterpreter&) = delete;

  void AddProxy(TDataDispatch* proxy) override;
  void RemoveProxy(TDataDispatch* proxy) override;
  void RemoteFreeObject(int32_t id) override;
  HRESULT RemoteGetIDsOfNames(int32_t id, const GUID& iid, const char16_t* const* names, uint32_t name_count,
                              LCID locale, DISPID* ids) override;
  HRESULT RemoteInvoke(int32_t id, DISPID dispatch_id, const GUID& iid, LCID locale, uint16_t flags,
                       DISPPARAMS* params, Variant* result, EXCEPINFO* excep_info, uint32_t* arg_error) override;
  Variant RemoteServerList() override;
  Variant InstantiateClass(const GUID& class_id) override;
  Variant CreateLocalObject(const std::string& name) override;
  int32_t RegisterLocalObject(const Variant& value) override;
  RefPtr<IDispatch> AcquireLocalObject(int32_t id) override;
  void ReturnLocalObject(int32_t id, const RefPtr<IDispatch>& object) override;
  void DropLocalObject(int32_t id) override;
  bool MayCreateClass(const GUID& class_id) override;
  Variant RemoteCreateObject(const std::string& name) override;
  // Serves one block that is not an awaited reply; an error reply raises its
  // text, every other failure is answered with an error reply.
  void HandleBlock(const RefPtr<IDataBlock>& block) override;
  // Hook for action codes HandleBlock does not know; answers false here.
  virtual bool HandleCustomAction(int32_t action, const RefPtr<IDataBlock>& block);

  // Value encoding (value_encoding.cpp).
  void WriteValue(const Variant& value, IDataBlock& block);
  Variant ReadValue(IDataBlock& block, ReadFlags* flags = nullptr);

  const std::vector<TDataDispatch*>& Proxies() const { return proxies_; }
  const Variant& LocalObjects() const { return local_objects_; }

 private:
  std::vector<TDataDispatch*> proxies_;  // not counted
  Variant local_objects_;
  ISendDataBlock* block_sender_;
  std::string check_value_name_;
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_DATA_BLOCK_INTERPRETER_H_
