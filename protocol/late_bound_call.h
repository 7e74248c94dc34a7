#ifndef TARNWICK_PROTOCOL_LATE_BOUND_CALL_H_
#define TARNWICK_PROTOCOL_LATE_BOUND_CALL_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ole_types.h"
#include "protocol/variant.h"

namespace tarnwick {

// Type byte bits of a call descriptor.
constexpr uint8_t ByRefArgFlag = 0x80;
constexpr uint8_t StringArgType = 0x48;  // the program's local (8-bit) text

// Most arguments one dispatch call can carry.
constexpr int MaxDispatchArgs = 64;

// One entry of a late-bound call's argument list, in call order. By value it
// is a value of the argument's type; by reference it is the address of the
// caller's variable (int32_t* for VT_I4, std::string* for StringArgType,
// std::u16string* for VT_BSTR, Variant* for VT_VARIANT, RefPtr<IUnknown>* for
// VT_DISPATCH, ...), which the call may change. A by-value VT_I4 may fill a
// narrower integer type when it fits.
struct CallArgument {
  Variant value;              // by value (VT_BSTR for StringArgType, converted)
  void* reference = nullptr;  // by reference

  static CallArgument ByValue(Variant v) { return CallArgument{std::move(v), nullptr}; }
  static CallArgument ByRef(void* variable) { return CallArgument{Variant(), variable}; }
};

// The parsed form of a call descriptor: call kind (DISPATCH_METHOD,
// DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT), argument count n,
// named-argument count m (the named ones are the last m), n type bytes, then
// m + 1 zero-terminated names: the member, then the named arguments in call
// order. The views point into the bytes given to Parse.
struct CallDescriptor {
  uint8_t call_kind = 0;
  uint8_t arg_count = 0;
  uint8_t named_arg_count = 0;
  std::span<const uint8_t> arg_types;
  std::vector<std::string_view> names;  // m + 1 entries

  // Fails with EOleError "Dispatch methods do not support more than 64
  // parameters" for n above 64, and with EOleError "Invalid call descriptor"
  // when the bytes are too short for the counts or names, m exceeds n, or the
  // call kind is none of the three. Never reads past `bytes`.
  static CallDescriptor Parse(std::span<const uint8_t> bytes);

  // Arguments whose type code is not VT_ERROR (omitted ones have no entry).
  int PresentArgCount() const;
};

// Calls the method or property the descriptor names on the object held in
// `target`. The descriptor is: call kind, argument count n, named-argument
// count m, n type bytes, then m + 1 zero-terminated names. `result` may be
// null when no result is wanted; when given it receives the call's result,
// on failure too (VT_EMPTY if the failure came before the invoke). Omitted
// (VT_ERROR) arguments have no entry in `arguments`.
void LateBoundCall(Variant* result, const Variant& target, std::span<const uint8_t> descriptor,
                   std::span<CallArgument> arguments);

// Raises EOleSysError for a negative status; others pass.
void CheckStatus(HRESULT status);
// Always raises: EOleException for DISP_E_EXCEPTION, else EOleSysError.
[[noreturn]] void RaiseDispatchError(HRESULT status, const EXCEPINFO& excep_info);

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_LATE_BOUND_CALL_H_
