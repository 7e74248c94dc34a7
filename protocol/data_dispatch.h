#ifndef TARNWICK_PROTOCOL_DATA_DISPATCH_H_
#define TARNWICK_PROTOCOL_DATA_DISPATCH_H_

#include <cstdint>

#include "protocol/ole_types.h"

namespace tarnwick {

class TCustomDataBlockInterpreter;

// Local stand-in for an object that lives on the peer, named there by
// RemoteObjectId. Name lookups and invokes go to the interpreter that made
// it; when the last reference goes it asks the peer to release the object.
// Once the interpreter is destroyed the proxy is detached: it forwards
// nothing (calls answer E_UNEXPECTED) and sends nothing when it goes.
class TDataDispatch : public IDispatch {
 public:
  // Enters itself in the interpreter's proxy list.
  TDataDispatch(TCustomDataBlockInterpreter* interpreter, int32_t remote_object_id);

  int32_t RemoteObjectId() const noexcept { return remote_object_id_; }
  // Null once detached.
  TCustomDataBlockInterpreter* OwnerInterpreter() const noexcept { return owner_; }
  // Called by the interpreter while it is destroyed.
  void Detach() noexcept { owner_ = nullptr; }

  HRESULT QueryInterface(const GUID& iid, RefPtr<IUnknown>* out) override;
  HRESULT GetTypeInfoCount(uint32_t* count) override;
  HRESULT GetTypeInfo(uint32_t index, LCID locale, RefPtr<IUnknown>* type_info) override;
  HRESULT GetIDsOfNames(const GUID& iid, const char16_t* const* names, uint32_t name_count, LCID locale,
                        DISPID* ids) override;
  HRESULT Invoke(DISPID id, const GUID& iid, LCID locale, uint16_t flags, DISPPARAMS* params, Variant* result,
                 EXCEPINFO* excep_info, uint32_t* arg_error) override;

 private:
  // Sends the free-object request when attached; never throws.
  ~TDataDispatch() override;

  int32_t remote_object_id_;
  TCustomDataBlockInterpreter* owner_;  // not counted
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_DATA_DISPATCH_H_
