/*
 * Turns calls on the peer's objects into request blocks and their replies into results, and passes
 * incoming requests to the handlers that serve them. A calling method writes its values through
 * codec_, SendRequest adds the signature and transmits, and the reply is read back value by value,
 * so both sides must keep the same order. Incoming blocks enter at HandleBlock, which raises error
 * blocks to its caller and answers a failed request with an error reply. Live proxies are held as
 * plain pointers in a list plus a map of positions, which must change together.
 */
#include "protocol/data_block_interpreter.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "protocol/data_dispatch.h"
#include "protocol/decode_budget.h"
#include "protocol/exceptions.h"
#include "protocol/variant_conversion.h"

namespace tarnwick {

namespace {

// Fixed-size kinds: those whose payload the encoding carries by width.
bool IsFixedSize(VarType type) {
  // Tested before the mask, which drops the flag: an array of VT_I4 would otherwise pass for a
  // plain VT_I4.
  if (type & VT_ARRAY) return false;
  switch (type & VT_TYPEMASK) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_VARIANT:
    case VT_UNKNOWN:
      return false;
    default:
      return PayloadWidth(type & VT_TYPEMASK) >= 0;
  }
}

// Text without a zero is kept whole, because find then gives npos; "ab\0cd" becomes "ab".
std::u16string UpToZero(const std::u16string& text) { return text.substr(0, text.find(u'\0')); }

// Writes a value the peer returned for a by-reference argument into the
// argument's destination. A value arriving in another fixed-size type than
// the caller's storage is converted to the storage's type first, so the
// caller's variable is never written past its width.
void StoreThroughReference(Variant&& returned, Variant& destination) {
  VarType type = returned.Type();
  if (type & VT_ARRAY) {
    destination = std::move(returned);
    return;
  }
  switch (type & VT_TYPEMASK) {
    case VT_EMPTY:
    case VT_NULL:
      // These two types carry no payload, so the old value is released before the bare type word
      // is set.
      ClearValue(destination);
      destination.SetTypeWordOnly(type);
      return;
    case VT_BSTR: {
      std::u16string text = UpToZero(returned.Text());
      // A by-reference string is written into the caller's own string. With a null reference the
      // last branch applies instead, and the destination itself becomes the text.
      if (destination.Type() == (VT_BYREF | VT_BSTR) && destination.Reference())
        *static_cast<std::u16string*>(destination.Reference()) = std::move(text);
      else if (destination.Type() == VT_BSTR)
        destination.Text() = std::move(text);
      else
        destination = Variant::FromUtf16(std::move(text));
      return;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN:
      destination = returned;
      return;
    case VT_VARIANT:
      return;  // a bare type field: nothing to store
    default:
      break;
  }
  // A destination without VT_BYREF owns its value, so it may simply take the returned type and
  // needs no conversion.
  if (!destination.IsByRef()) {
    destination = returned;
    return;
  }
  // Only VT_BYREF is stripped: VT_BYREF | VT_I4 leaves VT_I4, while an array flag stays and makes
  // IsFixedSize refuse the storage.
  VarType storage_type = destination.Type() & ~VT_BYREF;
  if (!IsFixedSize(storage_type) || destination.Reference() == nullptr) {
    throw EInterpreterError(Format("Returned value of type %s does not fit the by-reference argument of type %s",
                                   TypeName(type).c_str(), TypeName(destination.Type()).c_str()));
  }
  VarType storage_base = storage_type & VT_TYPEMASK;
  if ((type & VT_TYPEMASK) == storage_base) {
    std::memcpy(destination.Reference(), returned.Payload(), static_cast<size_t>(PayloadWidth(storage_base)));
  } else {
    // For example, a VT_I4 returned for a VT_BYREF | VT_I2 argument becomes a VT_I2 first, and
    // then only the storage's 2 bytes are copied.
    Variant converted = ChangeType(returned, storage_base);
    std::memcpy(destination.Reference(), converted.Payload(), static_cast<size_t>(PayloadWidth(storage_base)));
  }
}

}  // namespace

TDataBlockInterpreter::TDataBlockInterpreter(ISendDataBlock* sender, const ClassCatalog& classes,
                                             std::string check_value_name)
    : block_sender_(sender), classes_(classes), check_value_name_(std::move(check_value_name)) {}

TDataBlockInterpreter::~TDataBlockInterpreter() {
  // Proxies can outlive the interpreter, so each must lose its pointer to it. This comes before
  // local_objects_ is cleared: releasing an object there may drop the last reference to a proxy,
  // whose destructor would otherwise call back into an interpreter being destroyed.
  for (auto it = proxies_.rbegin(); it != proxies_.rend(); ++it) (*it)->Detach();
  proxies_.clear();
  proxy_positions_.clear();
  ClearValue(local_objects_);
}

void TDataBlockInterpreter::AddProxy(TDataDispatch* proxy) {
  // Adding a proxy twice changes nothing; it keeps its first place in the list.
  if (proxy_positions_.contains(proxy)) return;
  proxies_.push_back(proxy);
  try {
    // List iterators stay valid while other entries come and go, so the position can be stored. If
    // the map cannot grow, the list entry is taken back and both containers still agree.
    proxy_positions_.emplace(proxy, std::prev(proxies_.end()));
  } catch (...) {
    proxies_.pop_back();
    throw;
  }
}

void TDataBlockInterpreter::RemoveProxy(TDataDispatch* proxy) {
  auto found = proxy_positions_.find(proxy);
  if (found == proxy_positions_.end()) return;
  // The list entry goes first, since its position is known only from the map entry erased next.
  proxies_.erase(found->second);
  proxy_positions_.erase(found);
}

RefPtr<IDispatch> TDataBlockInterpreter::NewProxy(int32_t remote_object_id) {
  // The proxy's constructor calls AddProxy, so it must not be added again here.
  return RefPtr<IDispatch>(new TDataDispatch(this, remote_object_id));
}

RefPtr<IDataBlock> TDataBlockInterpreter::SendRequest(const RefPtr<IDataBlock>& block, int32_t action, bool wait) {
  block->WriteSignature(RequestSignature | action);
  RefPtr<IDataBlock> reply = block_sender_->Transmit(block, wait);
  // Comes before the null test, because without waiting a missing reply is no failure.
  if (!wait) return nullptr;
  if (!reply) throw Exception("Expected return value not received");
  // The transport normally raises error replies itself; one that slips
  // through must not be read as the answer.
  if ((reply->ReadSignature() & ActionMask) == ActionError) HandleBlock(reply);
  // HandleBlock always throws for an error block, so only other replies get this far.
  return reply;
}

Variant TDataBlockInterpreter::RemoteCreateObject(const std::string& name) {
  RefPtr<IDataBlock> block = NewDataBlock();
  codec_.WriteValue(Variant::FromLocal(name), *block);
  RefPtr<IDataBlock> reply = SendRequest(block, ActionCreateObject, true);
  return codec_.ReadValue(*reply);
}

void TDataBlockInterpreter::RemoteFreeObject(int32_t id) {
  RefPtr<IDataBlock> block = NewDataBlock();
  codec_.WriteValue(Variant::FromInt32(id), *block);
  // No answer is awaited, so a failure on the peer's side is not reported to this caller.
  SendRequest(block, ActionFreeObject, false);
}

Variant TDataBlockInterpreter::RemoteServerList() {
  RefPtr<IDataBlock> block = NewDataBlock();
  RefPtr<IDataBlock> reply = SendRequest(block, ActionGetAppServers, true);
  return codec_.ReadValue(*reply);
}

HRESULT TDataBlockInterpreter::RemoteGetIDsOfNames(int32_t id, const GUID&, const char16_t* const* names,
                                                   uint32_t name_count, LCID, DISPID* ids) {
  if (name_count != 1) return E_NOTIMPL;
  if (!names || !names[0] || !ids) return E_INVALIDARG;
  RefPtr<IDataBlock> block = NewDataBlock();
  codec_.WriteValue(Variant::FromInt32(id), *block);
  codec_.WriteValue(Variant::FromUtf16(names[0]), *block);
  RefPtr<IDataBlock> reply = SendRequest(block, ActionGetIDs, true);
  // One budget spans all values of the reply, so they are limited together and not one by one. A
  // 100-byte body allows 1048576 + 4 * 100 = 1048976 bytes.
  DecodeBudget budget(reply->BodySize());
  HRESULT status = ToInt32(codec_.ReadValue(*reply, budget));
  // The id is read only after S_OK; with any other status ids[0] keeps its old value.
  if (status == S_OK) ids[0] = ToInt32(codec_.ReadValue(*reply, budget));
  return status;
}

HRESULT TDataBlockInterpreter::RemoteInvoke(int32_t id, DISPID dispatch_id, const GUID&, LCID, uint16_t flags,
                                            DISPPARAMS* params, Variant* result, EXCEPINFO* excep_info, uint32_t*) {
  DISPPARAMS none;
  if (!params) params = &none;
  // The counts travel as signed 32-bit values, so a larger one would turn negative in the casts
  // below. Refusing here means nothing has been sent yet.
  if ((params->cArgs > 0 && !params->rgvarg) || (params->cNamedArgs > 0 && !params->rgdispidNamedArgs) ||
      params->cArgs > INT32_MAX || params->cNamedArgs > INT32_MAX)
    return E_INVALIDARG;

  RefPtr<IDataBlock> block = NewDataBlock();
  codec_.WriteValue(Variant::FromInt32(id), *block);
  codec_.WriteValue(Variant::FromInt32(dispatch_id), *block);
  codec_.WriteValue(Variant::FromInt32(flags), *block);
  // Tells the peer whether a result is wanted. If so, it is read as the last value of the reply,
  // after the by-reference values.
  codec_.WriteValue(Variant::FromBool(result != nullptr), *block);
  codec_.WriteValue(Variant::FromInt32(static_cast<int32_t>(params->cArgs)), *block);
  codec_.WriteValue(Variant::FromInt32(static_cast<int32_t>(params->cNamedArgs)), *block);
  // Both counts precede the lists they measure. With two arguments, one of them named, the block
  // holds 2, 1, one dispatch id and then two arguments.
  for (uint32_t i = 0; i < params->cNamedArgs; ++i)
    codec_.WriteValue(Variant::FromInt32(params->rgdispidNamedArgs[i]), *block);
  // Entries go out in rgvarg order, which by the IDispatch convention puts the last argument
  // first. The by-reference values are matched to the entries in this same order below.
  for (uint32_t i = 0; i < params->cArgs; ++i) codec_.WriteValue(params->rgvarg[i], *block);

  RefPtr<IDataBlock> reply = SendRequest(block, ActionInvoke, true);
  DecodeBudget budget(reply->BodySize());
  HRESULT status = ToInt32(codec_.ReadValue(*reply, budget));
  if (status == DISP_E_EXCEPTION) {
    // Code and description are read even when the caller gave no excep_info; otherwise the
    // by-reference values that follow would be read from the wrong place.
    HRESULT code = ToInt32(codec_.ReadValue(*reply, budget));
    std::u16string description = ToUtf16Text(codec_.ReadValue(*reply, budget));
    if (excep_info) {
      excep_info->scode = code;
      excep_info->bstrDescription = std::move(description);
    }
  }
  // By-reference values come back whatever the status.
  for (uint32_t i = 0; i < params->cArgs; ++i) {
    Variant& entry = params->rgvarg[i];
    if (!entry.IsByRef()) continue;
    // Read before the destination is looked at, so an entry with a null reference still uses up
    // its value and later entries stay matched. By-value entries have none: of three arguments
    // with two by reference, two values are read.
    Variant returned = codec_.ReadValue(*reply, budget);
    // Such an entry points to a whole Variant, so the value is stored into that Variant and the
    // entry itself stays as it is.
    if (entry.Type() == (VT_BYREF | VT_VARIANT)) {
      if (entry.Reference()) StoreThroughReference(std::move(returned), *static_cast<Variant*>(entry.Reference()));
    } else {
      StoreThroughReference(std::move(returned), entry);
    }
  }
  // Moved, not copied: a large result is not held twice.
  if (result) *result = codec_.ReadValue(*reply, budget);
  return status;
}

void TDataBlockInterpreter::HandleBlock(const RefPtr<IDataBlock>& block) {
  int32_t action = block->ReadSignature() & ActionMask;
  // Handled outside the try block below, so the peer's error reaches the caller and is not
  // answered with another error reply.
  if (action == ActionError) {
    // The call ends here, and its connection may close next: the rest of a
    // block still arriving is read first, as for any reply, because a close
    // with bytes unread resets the connection instead of ending it in order.
    std::exception_ptr unreadable;
    std::string message;
    try {
      message = ToLocalText(codec_.ReadValue(*block));
    } catch (...) {
      // Held back until the rest of the block is in, then raised in place of the message, which
      // could not be decoded.
      unreadable = std::current_exception();
    }
    block->StillArriving().ReadToEnd();
    if (unreadable) std::rethrow_exception(unreadable);
    throw Exception(message);
  }
  try {
    switch (action) {
      case ActionInvoke:
        ServeInvoke(block);
        break;
      case ActionGetIDs:
        ServeGetIDs(block);
        break;
      case ActionCreateObject:
        ServeCreateObject(block);
        break;
      case ActionFreeObject:
        ServeFreeObject(block);
        break;
      case ActionGetServers:
      case ActionGetAppServers:
        ServeServerList(block, action);
        break;
      default:
        // Thrown inside the try block, so an unknown code is answered and not raised: action 0x20
        // gives the peer "Invalid action received: 32".
        if (!HandleCustomAction(action, block)) throw EInterpreterError(Format("Invalid action received: %d", action));
    }
  } catch (const Exception& e) {
    SendErrorReply(block, e.Message());
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, so that the peer gets this fixed text
    // instead of what().
    SendErrorReply(block, "Out of memory");
  } catch (const std::exception& e) {
    // A served object's own failure must not end the connection or the
    // process that serves it.
    SendErrorReply(block, e.what());
  } catch (...) {
    SendErrorReply(block, "Unexpected failure while serving a request");
  }
}

bool TDataBlockInterpreter::HandleCustomAction(int32_t, const RefPtr<IDataBlock>&) { return false; }

void TDataBlockInterpreter::SendErrorReply(const RefPtr<IDataBlock>& block, const std::string& message) {
  // The request block is reused for the answer. Reset drops the request's values and any reply
  // values already written, but leaves the signature, which is therefore replaced below.
  block->Reset();
  codec_.WriteValue(Variant::FromLocal(message), *block);
  block->WriteSignature(ReplySignature | ActionError);
  // Runs inside a catch clause of HandleBlock, whose other clauses do not cover it: an exception
  // from here goes on to HandleBlock's caller.
  block_sender_->Transmit(block, false);
}

}  // namespace tarnwick
