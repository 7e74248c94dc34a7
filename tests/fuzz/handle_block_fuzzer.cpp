// Serves arbitrary request blocks: the first 4 input bytes are the signature,
// the rest the body. The local side offers two live objects (ids 0 and 1) and
// a few registered classes, so creation, name lookup, invoking (with
// by-reference arguments, exceptions, results and callbacks to the peer) and
// releasing all run. Every block sent is recorded; a waiting send gets no
// reply, as on a connection whose transport has stopped.
//
// What must hold: only an error block escapes as a failure; every other
// request is answered exactly once (a release never), with the reply
// signature of its action or the error reply, and the reply body decodes
// into exactly the values its action calls for.

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/class_catalog.h"
#include "protocol/data_block_interpreter.h"
#include "protocol/safe_array.h"
#include "protocol/value_codec.h"
#include "protocol/variant_array.h"
#include "protocol/variant_conversion.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/plain_dispatch.h"
#include "transport/class_registry.h"

namespace tarnwick::fuzz {
namespace {

constexpr GUID kEchoClass{0xF0220001, 0x7A11, 0x4C3E, {0x9B, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01}};
constexpr GUID kRefusedClass{0xF0220002, 0x7A11, 0x4C3E, {0x9B, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x02}};
constexpr GUID kFacelessClass{0xF0220003, 0x7A11, 0x4C3E, {0x9B, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x03}};

enum Member : DISPID { kEcho = 1, kRaise = 2, kCallBack = 3, kKeep = 4, kSpawn = 5 };

// A local object the peer may call. Its members answer in every way a real
// one can: results, written-back references, exception information, a
// failure escaping from a callback to the peer, and new objects.
class EchoObject : public testing::PlainDispatch {
 public:
  HRESULT GetIDsOfNames(const GUID&, const char16_t* const* names, uint32_t, LCID, DISPID* ids) override {
    static const std::pair<std::u16string_view, DISPID> kMembers[] = {
        {u"Echo", kEcho}, {u"Raise", kRaise}, {u"CallBack", kCallBack}, {u"Keep", kKeep}, {u"Spawn", kSpawn}};
    for (const auto& [name, id] : kMembers) {
      if (names[0] == name) {
        ids[0] = id;
        return S_OK;
      }
    }
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, const GUID&, LCID, uint16_t, DISPPARAMS* params, Variant* result, EXCEPINFO* excep_info,
                 uint32_t*) override {
    switch (id) {
      case kEcho:
        if (params->cArgs > 0 && result) CopyValue(*result, params->rgvarg[0]);
        for (uint32_t i = 0; i < params->cArgs; ++i) Touch(params->rgvarg[i]);
        return S_OK;
      case kRaise:
        excep_info->scode = static_cast<HRESULT>(0x80004005u);
        excep_info->bstrDescription = u"refused by the object";
        return DISP_E_EXCEPTION;
      case kCallBack:
        // Calls into the peer's objects that came as arguments; with no
        // reply coming back, the failure leaves through this call.
        for (uint32_t i = 0; i < params->cArgs; ++i) {
          const Variant& arg = params->rgvarg[i].Resolved();
          if (arg.BaseType() != VT_DISPATCH || arg.IsByRef() || !arg.Object()) continue;
          RefPtr<IDispatch> peer = ToDispatch(arg);
          const char16_t* name = u"Member";
          DISPID member = 0;
          peer->GetIDsOfNames(GUID_NULL, &name, 1, 0, &member);
          Variant answer;
          peer->Invoke(member, GUID_NULL, 0, DISPATCH_METHOD, nullptr, &answer, nullptr, nullptr);
        }
        return S_OK;
      case kKeep:
        // Held past the call; references into the caller's storage are not.
        for (uint32_t i = 0; i < params->cArgs; ++i)
          if (!params->rgvarg[i].IsByRef()) kept_.push_back(params->rgvarg[i]);
        return S_OK;
      case kSpawn:
        if (result) *result = Variant::FromDispatch(RefPtr<IDispatch>(new EchoObject));
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  // Changes what a by-reference argument refers to, so the reply carries
  // the new value.
  static void Touch(Variant& entry) {
    if (!entry.IsByRef() || entry.Reference() == nullptr || (entry.Type() & VT_ARRAY)) return;
    VarType base = entry.BaseType();
    if (base == VT_VARIANT) {
      *static_cast<Variant*>(entry.Reference()) = Variant::FromInt32(9);
    } else if (base == VT_BSTR) {
      static_cast<std::u16string*>(entry.Reference())->push_back(u'!');
    } else if (base != VT_DISPATCH && base != VT_UNKNOWN && PayloadWidth(base) > 0) {
      static_cast<uint8_t*>(entry.Reference())[0] ^= 0x5A;
    }
  }

  std::vector<Variant> kept_;
};

// Something that can be made but has no dispatch face.
class Faceless : public IUnknown {
 public:
  HRESULT QueryInterface(const GUID& iid, RefPtr<IUnknown>* out) override {
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *out = RefPtr<IUnknown>(this);
    return S_OK;
  }
};

// Answers one name with a number, as a class does that names an object
// already in the table.
class ServingInterpreter : public TDataBlockInterpreter {
 public:
  using TDataBlockInterpreter::TDataBlockInterpreter;
  Variant CreateLocalObject(const std::string& name) override {
    if (name == "Fuzz.Number") return Variant::FromInt32(1);
    return TDataBlockInterpreter::CreateLocalObject(name);
  }
};

struct Sent {
  int32_t signature;
  Bytes body;
  int32_t size_field;
  bool waited;
};

class RecordingSender : public ISendDataBlock {
 public:
  RefPtr<IDataBlock> Transmit(const RefPtr<IDataBlock>& block, bool wait_for_reply) override {
    // Copied now: the serving side builds its reply in the received block.
    Bytes wire = WireBytes(*block);
    sent.push_back(Sent{LoadInt32(wire.data()), Bytes(wire.begin() + BlockHeaderSize, wire.end()),
                        LoadInt32(wire.data() + 4), wait_for_reply});
    return nullptr;
  }
  std::vector<Sent> sent;
};

void RegisterClasses() {
  ClassRegistration echo;
  echo.name = "Fuzz.Echo";
  echo.class_id = kEchoClass;
  echo.values["Sockets"] = "1";
  echo.categories = {CATID_AppServer};
  echo.remote_data_server = true;
  echo.has_type_library = true;
  echo.version = "1.0";
  echo.factory = [] { return RefPtr<IUnknown>(new EchoObject); };
  ClassRegistry::Instance().Register(echo);

  ClassRegistration refused = echo;
  refused.name = "Fuzz.Refused";
  refused.class_id = kRefusedClass;
  refused.values["Sockets"] = "0";
  ClassRegistry::Instance().Register(refused);

  ClassRegistration faceless;
  faceless.name = "Fuzz.Faceless";
  faceless.class_id = kFacelessClass;
  faceless.values["Sockets"] = "1";
  faceless.factory = [] { return RefPtr<IUnknown>(new Faceless); };
  ClassRegistry::Instance().Register(faceless);
}

// Decodes a whole reply body, each value with its flags. Our own replies
// must always decode.
struct Decoded {
  std::vector<Variant> values;
  std::vector<ReadFlags> flags;
};

void DecodeReply(const Sent& reply, Decoded* out) {
  DiscardingSender discard;
  TDataBlockInterpreter objects(&discard, NoClasses(), "");
  ValueCodec reader(objects);
  RefPtr<IDataBlock> block = BlockWithBody(reply.signature, reply.body.data(), reply.body.size());
  Outcome outcome = Guard([&] {
    while (block->ReadRemaining() > 0) {
      ReadFlags flags;
      out->values.push_back(reader.ReadValue(*block, &flags));
      out->flags.push_back(flags);
    }
  });
  FUZZ_CHECK_MSG(!outcome.threw, "reply body does not decode: " + outcome.message);
}

bool IsInt(const Variant& v) { return v.Type() == VT_I4; }

// What the request asks of an invoke reply: whether a result is wanted and
// how many arguments went by reference. Read the way the serving side
// reads it; false when the request cannot be read that far.
bool ReadInvokeShape(const uint8_t* body, size_t size, bool* want_result, int* by_ref_count) {
  DiscardingSender discard;
  TDataBlockInterpreter objects(&discard, NoClasses(), "");
  ValueCodec reader(objects);
  RefPtr<IDataBlock> block = BlockWithBody(RequestSignature | ActionInvoke, body, size);
  Outcome outcome = Guard([&] {
    for (int field = 0; field < 3; ++field) ToInt32(reader.ReadValue(*block));
    *want_result = ToBoolean(reader.ReadValue(*block));
    int32_t args = std::max(ToInt32(reader.ReadValue(*block)), 0);
    int32_t named = std::max(ToInt32(reader.ReadValue(*block)), 0);
    for (int32_t i = 0; i < named; ++i) ToInt32(reader.ReadValue(*block));
    *by_ref_count = 0;
    for (int32_t i = 0; i < args; ++i) {
      ReadFlags flags;
      reader.ReadValue(*block, &flags);
      if (flags.WasByRef) ++*by_ref_count;
    }
  });
  return !outcome.threw;
}

void CheckReply(int32_t action, const Sent& reply, const uint8_t* request_body, size_t request_size) {
  FUZZ_CHECK(!reply.waited);
  FUZZ_CHECK(reply.size_field == static_cast<int32_t>(reply.body.size()));
  int32_t replied = reply.signature & ActionMask;
  FUZZ_CHECK(reply.signature == (ReplySignature | replied));
  FUZZ_CHECK_MSG(replied == action || replied == ActionError, "reply action " + std::to_string(replied));

  Decoded d;
  DecodeReply(reply, &d);
  if (replied == ActionError) {
    FUZZ_CHECK(d.values.size() == 1 && d.values[0].Type() == VT_BSTR);
    return;
  }
  switch (action) {
    case ActionCreateObject:
      FUZZ_CHECK(reply.body.size() == 8 && LoadInt32(reply.body.data()) == VT_DISPATCH);
      break;
    case ActionGetIDs:
      FUZZ_CHECK(!d.values.empty() && IsInt(d.values[0]));
      FUZZ_CHECK(d.values.size() == (d.values[0].AsInt32() == S_OK ? 2u : 1u));
      if (d.values.size() == 2) FUZZ_CHECK(IsInt(d.values[1]));
      break;
    case ActionInvoke: {
      bool want_result = false;
      int by_ref = 0;
      FUZZ_CHECK_MSG(ReadInvokeShape(request_body, request_size, &want_result, &by_ref),
                     "an invoke was answered that cannot be read");
      FUZZ_CHECK(!d.values.empty() && IsInt(d.values[0]));
      size_t at = 1;
      if (d.values[0].AsInt32() == DISP_E_EXCEPTION) {
        FUZZ_CHECK(d.values.size() >= 3 && IsInt(d.values[1]) && d.values[2].Type() == VT_BSTR);
        at = 3;
      }
      FUZZ_CHECK(d.values.size() == at + static_cast<size_t>(by_ref) + (want_result ? 1 : 0));
      for (int i = 0; i < by_ref; ++i) FUZZ_CHECK(d.flags[at + static_cast<size_t>(i)].WasByRef);
      break;
    }
    case ActionGetServers:
    case ActionGetAppServers: {
      FUZZ_CHECK(d.values.size() == 1);
      const Variant& list = d.values[0];
      FUZZ_CHECK(list.Type() == VT_NULL || list.Type() == (VT_ARRAY | VT_BSTR));
      if (list.Type() != VT_NULL) FUZZ_CHECK(DimensionCount(list) == 1 && LowBound(list, 1) == 0);
      break;
    }
    default:
      Fail("an action without a reply was answered", __FILE__, __LINE__, std::to_string(action));
  }
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_ALL, "C.UTF-8");
  tarnwick::fuzz::RegisterClasses();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  if (size < 4) return 0;
  const int32_t signature = LoadInt32(data);
  const int32_t action = signature & ActionMask;
  const uint8_t* body = data + 4;
  const size_t body_size = size - 4;

  RecordingSender sender;
  {
    ServingInterpreter interpreter(&sender, ClassRegistry::Instance(), "Sockets");
    interpreter.RegisterLocalObject(Variant::FromDispatch(RefPtr<IDispatch>(new EchoObject)));
    interpreter.RegisterLocalObject(Variant::FromDispatch(RefPtr<IDispatch>(new EchoObject)));

    Outcome outcome = Guard([&] { interpreter.HandleBlock(BlockWithBody(signature, body, body_size)); });
    // An error block raises what it carries; everything else is answered.
    FUZZ_CHECK(outcome.threw == (action == ActionError));
  }

  size_t replies = 0;
  for (const Sent& s : sender.sent) {
    if ((s.signature & 0xFF00) == ReplySignature) {
      ++replies;
      CheckReply(action, s, body, body_size);
      continue;
    }
    // Requests of our own: a proxy's release, or a callback from a served
    // call, which waits.
    int32_t own = s.signature & ActionMask;
    FUZZ_CHECK_MSG(s.signature == (RequestSignature | own), std::to_string(s.signature));
    FUZZ_CHECK(own == ActionFreeObject || own == ActionGetIDs || own == ActionInvoke);
    FUZZ_CHECK(s.waited == (own != ActionFreeObject));
    if (own == ActionFreeObject) FUZZ_CHECK(s.body.size() == 8 && LoadInt32(s.body.data()) == VT_I4);
  }
  FUZZ_CHECK(replies == (action == ActionError || action == ActionFreeObject ? 0u : 1u));
  return 0;
}
