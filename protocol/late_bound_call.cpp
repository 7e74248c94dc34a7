#include "protocol/late_bound_call.h"

#include <cstring>
#include <deque>
#include <limits>

#include "protocol/exceptions.h"
#include "protocol/text_conversion.h"
#include "protocol/variant_conversion.h"

namespace tarnwick {

namespace {

// Linux has no per-thread locale id; the dispatch object ignores it anyway.
constexpr LCID kUserDefaultLocale = 0x0400;

constexpr const char* kInvalidDescriptor = "Invalid call descriptor";
constexpr const char* kArgumentMismatch = "Argument list does not match call descriptor";

bool IsOmitted(uint8_t type_byte) { return (type_byte & ~ByRefArgFlag) == VT_ERROR; }

[[noreturn]] void RaiseOleSysError(HRESULT status) {
  // Linux has no text for OLE status codes, so the numeric form is all there is.
  throw EOleSysError(Format("OLE error %.8X", static_cast<uint32_t>(status)), status);
}

// Strips trailing control characters, spaces and full stops.
std::u16string_view TrimDescription(std::u16string_view text) {
  while (!text.empty() && (text.back() <= 32 || text.back() == u'.')) text.remove_suffix(1);
  return text;
}

bool HoldsObject(const Variant& value) {
  VarType type = value.Type() & ~VT_BYREF;
  return type == VT_DISPATCH || type == VT_UNKNOWN;
}

// The dispatch object held by a VT_DISPATCH value or the one a
// VT_BYREF|VT_DISPATCH value points at; `value` holds an object kind.
RefPtr<IDispatch> DispatchObjectOf(const Variant& value) {
  if (value.BaseType() == VT_UNKNOWN) throw EOleError("Variant does not reference an automation object");
  const RefPtr<IUnknown>* object =
      value.IsByRef() ? static_cast<const RefPtr<IUnknown>*>(value.Reference()) : &value.Object();
  // A null reference holds no object to call; calling through it would crash.
  if (object == nullptr || !*object) throw EVariantInvalidOpError("Invalid variant operation");
  auto* dispatch = dynamic_cast<IDispatch*>(object->get());
  if (dispatch == nullptr) throw EOleError("Variant does not reference an automation object");
  return RefPtr<IDispatch>(dispatch);
}

// The caller's entries must match the descriptor one for one before anything
// goes to the object: a missing entry or reference would otherwise be read
// as garbage.
void CheckArguments(const CallDescriptor& descriptor, std::span<CallArgument> arguments) {
  if (static_cast<size_t>(descriptor.PresentArgCount()) != arguments.size()) throw EOleError(kArgumentMismatch);
  size_t entry = 0;
  for (uint8_t type_byte : descriptor.arg_types) {
    if (IsOmitted(type_byte)) continue;
    if ((type_byte & ByRefArgFlag) != 0 && arguments[entry].reference == nullptr) throw EOleError(kArgumentMismatch);
    ++entry;
  }
}

std::vector<DISPID> LookupDispatchIds(IDispatch& object, const CallDescriptor& descriptor) {
  const size_t count = descriptor.names.size();
  std::vector<std::u16string> texts(count);
  texts[0] = LocalToUtf16(descriptor.names[0]);
  // Named arguments go in reverse call order: the last one at index 1.
  for (size_t i = 1; i < count; ++i) texts[i] = LocalToUtf16(descriptor.names[count - i]);
  std::vector<const char16_t*> name_array(count);
  for (size_t i = 0; i < count; ++i) name_array[i] = texts[i].c_str();

  std::vector<DISPID> ids(count, -1);
  HRESULT status =
      object.GetIDsOfNames(GUID_NULL, name_array.data(), static_cast<uint32_t>(count), kUserDefaultLocale, ids.data());
  if (status == DISP_E_UNKNOWNNAME) {
    throw EOleError(Format("Method '%s' not supported by automation object", std::string(descriptor.names[0]).c_str()));
  }
  CheckStatus(status);
  return ids;
}

template <class T>
Variant NarrowedInt(VarType code, int32_t value, const Variant& source) {
  const int64_t wide = value;
  if (wide < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      wide > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    throw EVariantOverflowError(Format("Overflow while converting variant of type (%s) into type (%s)",
                                       TypeName(source.Type()).c_str(), TypeName(code).c_str()));
  }
  T narrowed = static_cast<T>(value);
  return Variant::FromPayload(code, &narrowed);
}

// A by-value slot of type `code`. Values of that very type are copied; the
// protocol widens every integer to VT_I4, so a VT_I4 may also fill a narrower
// integer slot when it fits. A code that names no kind of value of its own
// (0, 1, 14, 15, 20 and above) takes the 4 bytes of a VT_I4 under that code.
Variant ByValueSlot(VarType code, const Variant& value) {
  if (value.Type() == code) return value;
  if (value.Type() == VT_I4) {
    int32_t v = value.AsInt32();
    switch (code) {
      case VT_I2:
        return NarrowedInt<int16_t>(code, v, value);
      case VT_I1:
        return NarrowedInt<int8_t>(code, v, value);
      case VT_UI1:
        return NarrowedInt<uint8_t>(code, v, value);
      case VT_UI2:
        return NarrowedInt<uint16_t>(code, v, value);
      case VT_UI4:
        return NarrowedInt<uint32_t>(code, v, value);
      default:
        break;
    }
    if (code <= VT_NULL || code == VT_DECIMAL || code == 15 || code >= VT_I8) {
      Variant slot = value;
      slot.SetTypeWordOnly(code);
      return slot;
    }
  }
  throw EVariantTypeCastError(Format("Could not convert variant of type (%s) into type (%s)",
                                     TypeName(value.Type()).c_str(), TypeName(code).c_str()));
}

// A by-reference local text: the object writes into `temp`, which goes back
// into `variable` only after a successful call.
struct TextWriteBack {
  std::string* variable;
  std::u16string* temp;
};

void InvokeDispatch(IDispatch& object, const CallDescriptor& descriptor, std::span<CallArgument> arguments,
                    const std::vector<DISPID>& ids, Variant* result) {
  const size_t n = descriptor.arg_count;
  std::vector<Variant> slots(n);
  std::deque<std::u16string> temp_texts;   // a deque keeps their addresses stable
  std::vector<TextWriteBack> write_backs;  // in call order

  size_t entry = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t type_byte = descriptor.arg_types[i];
    const VarType code = type_byte & ~ByRefArgFlag;
    const bool by_ref = (type_byte & ByRefArgFlag) != 0;
    Variant& slot = slots[n - 1 - i];  // the first argument goes last
    if (code == VT_ERROR) {
      slot = Variant::FromPayload(VT_ERROR, &DISP_E_PARAMNOTFOUND);
      continue;
    }
    CallArgument& argument = arguments[entry++];
    if (code == StringArgType) {
      if (by_ref) {
        auto* variable = static_cast<std::string*>(argument.reference);
        std::u16string& temp = temp_texts.emplace_back(LocalToUtf16(*variable));
        write_backs.push_back({variable, &temp});
        slot = Variant::ByRef(VT_BSTR, &temp);
      } else {
        slot = Variant::FromUtf16(ToUtf16Text(argument.value));
      }
    } else if (by_ref) {
      // The object writes straight into the caller's variable.
      slot = Variant::ByRef(code, argument.reference);
    } else if (code == VT_VARIANT) {
      slot = argument.value;
    } else {
      slot = ByValueSlot(code, argument.value);
    }
  }

  uint16_t flags = descriptor.call_kind;
  std::vector<DISPID> named_ids(ids.begin() + 1, ids.end());
  if (descriptor.call_kind == DISPATCH_PROPERTYPUT) {
    if (n > 0 && (slots[0].Type() & VT_TYPEMASK) == VT_DISPATCH) flags = DISPATCH_PROPERTYPUTREF;
    named_ids.insert(named_ids.begin(), DISPID_PROPERTYPUT);
  } else if (descriptor.call_kind == DISPATCH_METHOD && n == 0 && result != nullptr) {
    // Lets the object answer with a property of that name too.
    flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
  }

  DISPPARAMS params;
  params.rgvarg = slots.empty() ? nullptr : slots.data();
  params.rgdispidNamedArgs = named_ids.empty() ? nullptr : named_ids.data();
  params.cArgs = static_cast<uint32_t>(n);
  params.cNamedArgs = static_cast<uint32_t>(named_ids.size());

  EXCEPINFO excep_info;
  HRESULT status = object.Invoke(ids[0], GUID_NULL, 0, flags, &params, result, &excep_info, nullptr);
  if (status != S_OK) RaiseDispatchError(status, excep_info);

  // The last such argument first, so the first one wins when a variable is
  // passed twice.
  for (auto it = write_backs.rbegin(); it != write_backs.rend(); ++it) *it->variable = Utf16ToLocal(*it->temp);
}

}  // namespace

CallDescriptor CallDescriptor::Parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < 3) throw EOleError(kInvalidDescriptor);
  CallDescriptor descriptor;
  descriptor.call_kind = bytes[0];
  descriptor.arg_count = bytes[1];
  descriptor.named_arg_count = bytes[2];
  if (descriptor.arg_count > MaxDispatchArgs) {
    throw EOleError("Dispatch methods do not support more than 64 parameters");
  }
  if (descriptor.call_kind != DISPATCH_METHOD && descriptor.call_kind != DISPATCH_PROPERTYGET &&
      descriptor.call_kind != DISPATCH_PROPERTYPUT) {
    throw EOleError(kInvalidDescriptor);
  }
  if (descriptor.named_arg_count > descriptor.arg_count) throw EOleError(kInvalidDescriptor);
  if (bytes.size() - 3 < descriptor.arg_count) throw EOleError(kInvalidDescriptor);
  // Every type code is carried: one without a kind of its own goes into its
  // slot as it is, by value or by reference.
  descriptor.arg_types = bytes.subspan(3, descriptor.arg_count);

  std::span<const uint8_t> rest = bytes.subspan(3 + descriptor.arg_count);
  for (int i = 0; i <= descriptor.named_arg_count; ++i) {
    const void* end = std::memchr(rest.data(), 0, rest.size());
    if (end == nullptr) throw EOleError(kInvalidDescriptor);
    size_t length = static_cast<const uint8_t*>(end) - rest.data();
    descriptor.names.emplace_back(reinterpret_cast<const char*>(rest.data()), length);
    rest = rest.subspan(length + 1);
  }
  return descriptor;
}

int CallDescriptor::PresentArgCount() const {
  int count = 0;
  for (uint8_t type_byte : arg_types) count += IsOmitted(type_byte) ? 0 : 1;
  return count;
}

void LateBoundCall(Variant* result, const Variant& target, std::span<const uint8_t> descriptor_bytes,
                   std::span<CallArgument> arguments) {
  // The result as it stands reaches the caller on failure as well.
  Variant temp_result;
  try {
    // A reference chain that ends nowhere stays VT_BYREF|VT_VARIANT and so
    // holds no object.
    const Variant& value = target.Resolved();
    if (!HoldsObject(value)) throw EVariantInvalidOpError("Invalid variant operation");
    CallDescriptor descriptor = CallDescriptor::Parse(descriptor_bytes);
    // Our own counted reference keeps the object alive even if the call
    // clears the caller's target.
    RefPtr<IDispatch> object = DispatchObjectOf(value);
    CheckArguments(descriptor, arguments);
    std::vector<DISPID> ids = LookupDispatchIds(*object, descriptor);
    ClearValue(temp_result);
    InvokeDispatch(*object, descriptor, arguments, ids, result != nullptr ? &temp_result : nullptr);
  } catch (...) {
    if (result != nullptr) *result = std::move(temp_result);
    throw;
  }
  if (result != nullptr) *result = std::move(temp_result);
}

void CheckStatus(HRESULT status) {
  if (status < 0) RaiseOleSysError(status);
}

void RaiseDispatchError(HRESULT status, const EXCEPINFO& excep_info) {
  if (status != DISP_E_EXCEPTION) RaiseOleSysError(status);
  std::string message = Utf16ToLocal(TrimDescription(excep_info.bstrDescription));
  if (message.empty()) message = Format("OLE error %.8X", static_cast<uint32_t>(excep_info.scode));
  throw EOleException(std::move(message), excep_info.scode, excep_info.bstrSource, excep_info.bstrHelpFile);
}

}  // namespace tarnwick
