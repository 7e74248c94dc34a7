// The serving side of the interpreter: the peer's requests, the table of
// local objects handed to the peer, and making local objects by name.

#include <algorithm>
#include <vector>

#include "protocol/class_id_text.h"
#include "protocol/data_block_interpreter.h"
#include "protocol/decode_budget.h"
#include "protocol/exceptions.h"
#include "protocol/safe_array.h"
#include "protocol/variant_array.h"
#include "protocol/variant_conversion.h"

namespace tarnwick {

namespace {

constexpr int32_t kTableGrowth = 10;  // slots 0..10 at first, then eleven more each time

[[noreturn]] void InvalidPacket() { throw Exception("Invalid data packet"); }

// Keeps the object checked out for exactly as long as the request uses it.
class LocalObjectLease {
 public:
  // Acquiring throws when the slot holds no object; the lease then was never built, so its
  // destructor does not run and nothing is returned.
  LocalObjectLease(TDataBlockInterpreter& interpreter, int32_t id)
      : interpreter_(interpreter), id_(id), object_(interpreter.AcquireLocalObject(id)) {}
  // Runs on every way out of a serving method, exceptions included. The lease's own reference
  // keeps the object alive even if its slot is dropped during the call.
  ~LocalObjectLease() { interpreter_.ReturnLocalObject(id_, object_); }
  // A copy would return the same object twice.
  LocalObjectLease(const LocalObjectLease&) = delete;
  LocalObjectLease& operator=(const LocalObjectLease&) = delete;

  IDispatch& Object() const { return *object_; }

 private:
  TDataBlockInterpreter& interpreter_;
  int32_t id_;
  RefPtr<IDispatch> object_;
};

// A missing value counts as a refusal, and so does any text other than exactly "1".
bool ValueReadsOne(const ClassRegistration& registration, const std::string& value_name) {
  auto it = registration.values.find(value_name);
  return it != registration.values.end() && it->second == "1";
}

}  // namespace

// ---- the local object table ----

void TDataBlockInterpreter::SetMaxLocalObjects(int32_t count) { max_local_objects_ = std::max(count, 1); }

int32_t TDataBlockInterpreter::RegisterLocalObject(const Variant& value) {
  if (!IsArrayValue(local_objects_)) {
    ArrayBound bounds{0, kTableGrowth};
    local_objects_ = MakeArray({&bounds, 1}, VT_VARIANT);
    for (int32_t i = 0; i <= kTableGrowth; ++i) free_slots_.insert(i);
  }
  // The lowest clear slot, found without looking at the others.
  int32_t slot = free_slots_.empty() ? HighBound(local_objects_, 1) + 1 : *free_slots_.begin();
  // Ids run from 0, so a limit of 1 allows just slot 0. The test comes before the array grows, so
  // a refused object leaves the table as it was.
  if (slot >= max_local_objects_)
    throw EInterpreterError(Format("Too many objects for one connection (at most %d)", max_local_objects_));
  if (free_slots_.empty()) {
    // The sum and the loop counter are 64-bit: near INT32_MAX the sum would overflow, and a 32-bit
    // counter could not step past that bound to end the loop.
    const auto high = static_cast<int32_t>(std::min<int64_t>(int64_t{slot} + kTableGrowth, INT32_MAX));
    ResizeArray(local_objects_, high);
    for (int64_t i = slot; i <= high; ++i) free_slots_.insert(static_cast<int32_t>(i));
  }
  PutElement(local_objects_, {&slot, 1}, value);
  // A null object reference leaves the slot clear, and so free.
  if (!IsClearValue(value)) free_slots_.erase(slot);
  return slot;
}

RefPtr<IDispatch> TDataBlockInterpreter::AcquireLocalObject(int32_t id) {
  RefPtr<IDispatch> object = ToDispatch(GetElement(local_objects_, {&id, 1}));
  if (!object) throw EInterpreterError(Format("No object is registered under id %d", id));
  return object;
}

// Nothing to undo: the object stays in its slot until DropLocalObject, and the lease releases its
// own reference.
void TDataBlockInterpreter::ReturnLocalObject(int32_t, const RefPtr<IDispatch>&) {}

// An id outside the table is ignored. A dropped id becomes free again, so a later registration may
// hand out the same number for another object.
void TDataBlockInterpreter::DropLocalObject(int32_t id) {
  if (id < 0 || !IsArrayValue(local_objects_) || id > HighBound(local_objects_, 1)) return;
  PutElement(local_objects_, {&id, 1}, Variant());
  free_slots_.insert(id);
}

// ---- making local objects ----

Variant TDataBlockInterpreter::CreateLocalObject(const std::string& name) {
  GUID class_id;
  // Text in braces is parsed as a class id, anything else is looked up as a registered name. A
  // lone "{" fails the closing test and so is treated as a name.
  if (!name.empty() && name.front() == '{' && name.back() == '}') {
    class_id = ParseClassIdText(name);
  } else if (auto found = classes_.ClassIdOfName(name)) {
    class_id = *found;
  } else {
    throw EOleSysError("Invalid class string", CO_E_CLASSSTRING);
  }
  // Asked before the instance is made, so a refused class is not instantiated.
  if (!MayCreateClass(class_id)) throw Exception(Format("Object not available: %s", ClassIdText(class_id).c_str()));
  return InstantiateClass(class_id);
}

// With no check value name set, every class passes; otherwise the class must carry that value as
// "1".
bool TDataBlockInterpreter::MayCreateClass(const GUID& class_id) const {
  if (check_value_name_.empty()) return true;
  return classes_.Value(class_id, check_value_name_) == "1";
}

Variant TDataBlockInterpreter::InstantiateClass(const GUID& class_id) {
  RefPtr<IUnknown> instance = classes_.CreateInstance(class_id, IID_IDispatch);
  // A null instance also casts to null, so both failures end in the same E_NOINTERFACE error.
  auto* dispatch = dynamic_cast<IDispatch*>(instance.get());
  if (!dispatch) throw EOleSysError("Interface not supported", E_NOINTERFACE);
  return Variant::FromDispatch(RefPtr<IDispatch>(dispatch));
}

std::vector<std::string> TDataBlockInterpreter::ListMarkedServers() const {
  std::vector<std::string> names;
  for (const ClassRegistration& r : classes_.Classes()) {
    if (r.name.empty() || !r.has_type_library || r.version.empty() || r.visual_control || !r.remote_data_server)
      continue;
    if (!check_value_name_.empty() && !ValueReadsOne(r, check_value_name_)) continue;
    names.push_back(r.name);
  }
  return names;
}

std::vector<std::string> TDataBlockInterpreter::ListCategoryServers() const {
  std::vector<std::string> names;
  for (const ClassRegistration& r : classes_.Classes()) {
    if (r.name.empty()) continue;
    bool in_category = false;
    // One matching category is enough, whatever its place in the list.
    for (const GUID& category : r.categories) in_category = in_category || category == CATID_AppServer;
    if (!in_category) continue;
    if (!check_value_name_.empty() && !ValueReadsOne(r, check_value_name_)) continue;
    names.push_back(r.name);
  }
  return names;
}

// ---- the served actions ----

void TDataBlockInterpreter::ServeCreateObject(const RefPtr<IDataBlock>& block) {
  // The name is read out before Reset, because the same block then carries the reply.
  Variant object = CreateLocalObject(ToLocalText(codec_.ReadValue(*block)));
  block->Reset();
  if (object.BaseType() == VT_I4) {
    // A number names an object that is already in the table.
    int32_t field = VT_DISPATCH;
    int32_t id = ToInt32(object);
    // The id goes out behind a VT_DISPATCH field instead of as a VT_I4 value, so it reads as an
    // object: id 3 gives the two fields 9 and 3.
    block->WriteData(&field, 4);
    block->WriteData(&id, 4);
  } else {
    codec_.WriteValue(object, *block);
  }
  block->WriteSignature(ReplySignature | ActionCreateObject);
  block_sender_->Transmit(block, false);
}

void TDataBlockInterpreter::ServeFreeObject(const RefPtr<IDataBlock>& block) {
  // Nobody waits for an answer, so a bad request has no one to tell.
  try {
    DropLocalObject(ToInt32(codec_.ReadValue(*block)));
  } catch (const std::exception&) {
  }
}

void TDataBlockInterpreter::ServeGetIDs(const RefPtr<IDataBlock>& block) {
  DecodeBudget budget(block->BodySize());
  LocalObjectLease lease(*this, ToInt32(codec_.ReadValue(*block, budget)));
  std::u16string name = ToUtf16Text(codec_.ReadValue(*block, budget));
  block->Reset();
  const char16_t* names[1] = {name.c_str()};
  DISPID dispatch_id = 0;
  HRESULT status = lease.Object().GetIDsOfNames(GUID_NULL, names, 1, 0, &dispatch_id);
  codec_.WriteValue(Variant::FromInt32(status), *block);
  // The dispatch id follows only on S_OK, so the reader must look at the status first to know
  // whether a second value comes.
  if (status == S_OK) codec_.WriteValue(Variant::FromInt32(dispatch_id), *block);
  block->WriteSignature(ReplySignature | ActionGetIDs);
  block_sender_->Transmit(block, false);
}

void TDataBlockInterpreter::ServeInvoke(const RefPtr<IDataBlock>& block) {
  DecodeBudget budget(block->BodySize());
  LocalObjectLease lease(*this, ToInt32(codec_.ReadValue(*block, budget)));
  DISPID dispatch_id = ToInt32(codec_.ReadValue(*block, budget));
  // Keeps the low 16 bits: 0x10001 becomes 1, DISPATCH_METHOD.
  auto flags = static_cast<uint16_t>(ToInt32(codec_.ReadValue(*block, budget)) & 0xFFFF);
  bool want_result = ToBoolean(codec_.ReadValue(*block, budget));
  int32_t arg_count = std::max(ToInt32(codec_.ReadValue(*block, budget)), 0);
  // Negative counts become 0. The two are then added in 64 bits and tested against the bytes left:
  // 10 arguments and 2 named ids need at least 48.
  int32_t named_count = std::max(ToInt32(codec_.ReadValue(*block, budget)), 0);
  // Every named id and argument takes at least a type field.
  if (int64_t{arg_count} + named_count > block->ReadRemaining() / 4) InvalidPacket();
  // Two Variants and a flag per argument, an id per named one.
  budget.Charge(static_cast<size_t>(arg_count), 2 * sizeof(Variant) + 1);
  // Both charges come before the vectors below are sized, so memory is not taken for a count the
  // budget has yet to accept.
  budget.Charge(static_cast<size_t>(named_count), sizeof(DISPID));

  std::vector<DISPID> named(static_cast<size_t>(named_count));
  for (DISPID& n : named) n = ToInt32(codec_.ReadValue(*block, budget));

  // `kept` owns what by-reference entries point at; it is never resized.
  std::vector<Variant> kept(static_cast<size_t>(arg_count));
  std::vector<Variant> entries(static_cast<size_t>(arg_count));
  // Remembered apart from the entries, since the called member may overwrite an entry and its
  // VT_BYREF bit.
  std::vector<bool> by_ref(static_cast<size_t>(arg_count));
  for (size_t i = 0; i < entries.size(); ++i) {
    ReadFlags read_flags;
    Variant value = codec_.ReadValue(*block, budget, &read_flags);
    by_ref[i] = read_flags.WasByRef;
    if (read_flags.WasByRef) {
      kept[i] = std::move(value);
      // A reference to a whole Variant lets the member change type as well as value; otherwise the
      // entry points at the payload alone and carries the type that was read.
      entries[i] = read_flags.WasVariantRef ? Variant::ByRef(VT_VARIANT, &kept[i])
                                            : Variant::ByRef(kept[i].Type(), kept[i].ValueStorage());
    } else {
      entries[i] = std::move(value);
    }
  }
  block->Reset();

  DISPPARAMS params;
  // Entries stay in the order they were read. DISPPARAMS takes the last argument first, so the
  // request must already list them that way.
  params.rgvarg = entries.empty() ? nullptr : entries.data();
  params.rgdispidNamedArgs = named.empty() ? nullptr : named.data();
  params.cArgs = static_cast<uint32_t>(arg_count);
  params.cNamedArgs = static_cast<uint32_t>(named_count);
  Variant result;
  EXCEPINFO excep_info;
  // A failing status does not throw here; it travels back in the reply.
  HRESULT status = lease.Object().Invoke(dispatch_id, GUID_NULL, 0, flags, &params, &result, &excep_info, nullptr);

  // The reply holds the status, then the error code and description for DISP_E_EXCEPTION, then the
  // by-reference values, then the result if wanted. The reader relies on this order.
  codec_.WriteValue(Variant::FromInt32(status), *block);
  if (status == DISP_E_EXCEPTION) {
    codec_.WriteValue(Variant::FromInt32(excep_info.scode), *block);
    codec_.WriteValue(Variant::FromUtf16(excep_info.bstrDescription), *block);
  }
  // One value per argument the caller sent by reference, so the reply keeps
  // the shape the caller reads even if the member rewrote an entry.
  for (size_t i = 0; i < entries.size(); ++i)
    if (by_ref[i]) codec_.WriteValue(entries[i], *block);
  // The member always gets a place for its result; the flag decides just whether it is sent, even
  // after a failure.
  if (want_result) codec_.WriteValue(result, *block);
  block->WriteSignature(ReplySignature | ActionInvoke);
  block_sender_->Transmit(block, false);
}

void TDataBlockInterpreter::ServeServerList(const RefPtr<IDataBlock>& block, int32_t action) {
  block->Reset();
  std::vector<std::string> names = action == ActionGetServers ? ListMarkedServers() : ListCategoryServers();
  // With no names the reply is a Null, not an array, whose bounds would be 0 and -1.
  Variant list = Variant::Null();
  if (!names.empty()) {
    // The high bound is inclusive: three names give 0..2.
    ArrayBound bounds{0, static_cast<int32_t>(names.size()) - 1};
    list = MakeArray({&bounds, 1}, VT_BSTR);
    for (int32_t i = 0; i < static_cast<int32_t>(names.size()); ++i)
      PutElement(list, {&i, 1}, Variant::FromLocal(names[static_cast<size_t>(i)]));
  }
  codec_.WriteValue(list, *block);
  block->WriteSignature(ReplySignature | action);
  block_sender_->Transmit(block, false);
}

}  // namespace tarnwick
