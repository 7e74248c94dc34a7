#ifndef TARNWICK_PROTOCOL_LATE_BOUND_CALL_H_
#define TARNWICK_PROTOCOL_LATE_BOUND_CALL_H_

#include <cstdint>
#include <span>
#include <string>

#include "protocol/ole_types.h"
#include "protocol/variant.h"

namespace tarnwick {

// Type byte bits of a call descriptor.
constexpr uint8_t ByRefArgFlag = 0x80;
constexpr uint8_t StringArgType = 0x48;  // the program's local (8-bit) text

// One entry of a late-bound call's argument list, in call order. By value it
// is a value of the argument's type; by reference it is the address of the
// caller's variable (int32_t* for VT_I4, std::string* for StringArgType,
// std::u16string* for VT_BSTR, Variant* for VT_VARIANT, ...), which the call
// may change.
struct CallArgument {
  Variant value;              // by value (VT_BSTR for StringArgType, converted)
  void* reference = nullptr;  // by reference

  static CallArgument ByValue(Variant v) { return CallArgument{std::move(v), nullptr}; }
  static CallArgument ByRef(void* variable) { return CallArgument{Variant(), variable}; }
};

// Calls the method or property the descriptor names on the object held in
// `target`. The descriptor is: call kind, argument count n, named-argument
// count m, n type bytes, then m + 1 zero-terminated names. `result` may be
// null when no result is wanted. Omitted (VT_ERROR) arguments have no entry.
void LateBoundCall(Variant* result, const Variant& target, std::span<const uint8_t> descriptor,
                   std::span<CallArgument> arguments);

// Raises EOleSysError for a negative status; others pass.
void CheckStatus(HRESULT status);
// Always raises: EOleException for DISP_E_EXCEPTION, else EOleSysError.
[[noreturn]] void RaiseDispatchError(HRESULT status, const EXCEPINFO& excep_info);

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_LATE_BOUND_CALL_H_
