/*
 * Exposes the cached payload through late-bound dispatch: a client turns the method name into an
 * id with GetIDsOfNames, then passes that id to Invoke. Invoke checks the shape of the call, asks
 * PayloadCache for the bytes, and answers with a byte array over them plus their count in the
 * caller's argument. The objects made by the registered factory share one cache, so a compression
 * done for one client also serves the others.
 */
#include "server/quellbar_server.h"

#include <cstring>

#include "protocol/exceptions.h"

#include "protocol/safe_array.h"
#include "protocol/variant.h"
#include "server/log_budget.h"
#include "server/server_log.h"

namespace tarnwick {

namespace {

// Folds only ASCII a to z, so the locale plays no part. The loop stops at the first end of either
// string and the last line demands that both ended: "readdb" against "ReadDBFile" stops before the
// F and fails.
bool EqualsIgnoringCase(const char16_t* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char16_t x = *a >= u'a' && *a <= u'z' ? static_cast<char16_t>(*a - 32) : *a;
    char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
    if (x != static_cast<char16_t>(y)) return false;
  }
  return *a == 0 && *b == 0;
}

// The by-reference size argument: an int32 the caller lets us write.
int32_t* SizeArgument(Variant& slot) {
  Variant* target = &slot;
  // One level of variant reference is unwrapped first, so that the integer behind it is what gets
  // written.
  if (target->Type() == (VT_BYREF | VT_VARIANT)) target = static_cast<Variant*>(target->Reference());
  if (target->Type() == (VT_BYREF | VT_I4)) return static_cast<int32_t*>(target->Reference());
  if (target->Type() == VT_I4) return static_cast<int32_t*>(target->Payload());
  return nullptr;
}

}  // namespace

QuellbarServer::QuellbarServer(std::shared_ptr<PayloadCache> payload) : payload_(std::move(payload)) {}

HRESULT QuellbarServer::QueryInterface(const GUID& iid, RefPtr<IUnknown>* out) {
  if (iid == IID_IDispatch || iid == IID_IUnknown) {
    *out = RefPtr<IUnknown>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT QuellbarServer::GetTypeInfoCount(uint32_t* count) {
  *count = 0;
  return S_OK;
}

HRESULT QuellbarServer::GetTypeInfo(uint32_t, LCID, RefPtr<IUnknown>*) { return E_NOTIMPL; }

HRESULT QuellbarServer::GetIDsOfNames(const GUID&, const char16_t* const* names, uint32_t name_count, LCID,
                                      DISPID* ids) {
  // Further names would be those of arguments, and this method offers none to look up.
  if (name_count != 1 || !names || !names[0]) return DISP_E_UNKNOWNNAME;
  if (!EqualsIgnoringCase(names[0], "ReadDBFile")) return DISP_E_UNKNOWNNAME;
  ids[0] = kReadDBFileId;
  return S_OK;
}

HRESULT QuellbarServer::Invoke(DISPID id, const GUID&, LCID, uint16_t flags, DISPPARAMS* params, Variant* result,
                               EXCEPINFO*, uint32_t* arg_error) {
  if (id != kReadDBFileId) return DISP_E_MEMBERNOTFOUND;
  // A bit test, not equality: a client that sets the method and property-get flags together still
  // gets through.
  if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  if (!params || params->cArgs != 1 || params->cNamedArgs != 0) return DISP_E_BADPARAMCOUNT;
  int32_t* size = SizeArgument(params->rgvarg[0]);
  if (!size) {
    // The index of the offending argument; with exactly one argument it can only be 0.
    if (arg_error) *arg_error = 0;
    return DISP_E_TYPEMISMATCH;
  }
  RefPtr<ByteBuffer> payload;
  try {
    payload = payload_->Get();
  } catch (const Exception& e) {
    // The failure is logged here, where the peer is known, and then rethrown for the caller to
    // turn into a reply.
    if (MayLog()) ConnectionLog("%s ReadDBFile failed: %s", LogPeer().c_str(), LogSafeText(e.Message()).c_str());
    throw;
  }
  // Both bounds are inclusive: 5 bytes give 0 and 4. The casts keep their value while the payload
  // is no longer than an int32 can count, which the default limit kMaxPayloadBytes ensures.
  const ArrayBound bound{0, static_cast<int32_t>(payload->Size()) - 1};
  // The reply shares the cached bytes; nothing is copied per call.
  Variant array = Variant::FromArray(SafeArray::CreateOver(VT_UI1, {&bound, 1}, ByteRange(payload)));
  *size = static_cast<int32_t>(payload->Size());
  if (result) *result = std::move(array);
  // Only a note for now: it stays with this thread so that the log line can be written once the
  // size and duration of the sending are known.
  if (MayLog()) NoteCall(Format("ReadDBFile: %zu compressed bytes", payload->Size()));
  return S_OK;
}

void RegisterQuellbarServer(ClassRegistry& registry, std::shared_ptr<PayloadCache> payload) {
  // Built in one piece: g++ 12 at -O3 raises a false -Wrestrict on assigning
  // a literal to a std::string member afterwards.
  registry.Register(ClassRegistration{
      .name = kQuellbarServerName,
      .class_id = kQuellbarServerClassId,
      .values = {{"Sockets", "1"}},
      .categories = {GUID{0x13E85B3C, 0x9508, 0x11D2, {0xAB, 0x63, 0x00, 0xC0, 0x4F, 0xA3, 0x5C, 0xFA}}},
      .remote_data_server = true,
      .has_type_library = true,
      .version = "1.0",
      .visual_control = false,
      .factory = [payload] { return RefPtr<IUnknown>(new QuellbarServer(payload)); },
  });
}

}  // namespace tarnwick
