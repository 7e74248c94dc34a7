/*
 * Forwards name lookups and invokes to the owning interpreter, adding the id of the peer's object.
 * The constructor and destructor keep the interpreter's proxy list in step with the proxies'
 * lifetimes, and a null owner_ cuts off all forwarding.
 */
#include "protocol/data_dispatch.h"

#include "protocol/data_block_interpreter.h"

namespace tarnwick {

TDataDispatch::TDataDispatch(TCustomDataBlockInterpreter* interpreter, int32_t remote_object_id)
    : remote_object_id_(remote_object_id), owner_(interpreter) {
  if (owner_) owner_->AddProxy(this);
}

TDataDispatch::~TDataDispatch() {
  // A detached proxy is in no list any more and has no connection to send on.
  if (!owner_) return;
  // Release runs from destructors and unwinding: a failed free request only
  // leaves the object alive on the peer until the connection closes.
  try {
    owner_->RemoteFreeObject(remote_object_id_);
  } catch (...) {
  }
  // Done even when the free request failed, or the list would keep a pointer to a destroyed proxy.
  owner_->RemoveProxy(this);
}

HRESULT TDataDispatch::QueryInterface(const GUID& iid, RefPtr<IUnknown>* out) {
  if (iid == IID_IDispatch || iid == IID_IUnknown) {
    // Hands out a counted reference; with a null `out` the call only tests for support.
    if (out) *out = RefPtr<IUnknown>(this);
    return S_OK;
  }
  if (out) out->reset();
  return E_NOINTERFACE;
}

HRESULT TDataDispatch::GetTypeInfoCount(uint32_t* count) {
  // Zero tells callers that no type information exists, in line with GetTypeInfo's E_NOTIMPL.
  if (count) *count = 0;
  return S_OK;
}

HRESULT TDataDispatch::GetTypeInfo(uint32_t, LCID, RefPtr<IUnknown>*) { return E_NOTIMPL; }

HRESULT TDataDispatch::GetIDsOfNames(const GUID& iid, const char16_t* const* names, uint32_t name_count, LCID locale,
                                     DISPID* ids) {
  if (!owner_) return E_UNEXPECTED;
  return owner_->RemoteGetIDsOfNames(remote_object_id_, iid, names, name_count, locale, ids);
}

HRESULT TDataDispatch::Invoke(DISPID id, const GUID& iid, LCID locale, uint16_t flags, DISPPARAMS* params,
                              Variant* result, EXCEPINFO* excep_info, uint32_t* arg_error) {
  if (!owner_) return E_UNEXPECTED;
  return owner_->RemoteInvoke(remote_object_id_, id, iid, locale, flags, params, result, excep_info, arg_error);
}

}  // namespace tarnwick
