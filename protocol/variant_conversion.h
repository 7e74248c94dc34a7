#ifndef TARNWICK_PROTOCOL_VARIANT_CONVERSION_H_
#define TARNWICK_PROTOCOL_VARIANT_CONVERSION_H_

#include <cstdint>
#include <string>

#include "protocol/ole_types.h"
#include "protocol/variant.h"

namespace tarnwick {

// Conversions; a VT_BYREF source converts as what it refers to.
int32_t ToInt32(const Variant& value);
bool ToBoolean(const Variant& value);
std::u16string ToUtf16Text(const Variant& value);
std::string ToLocalText(const Variant& value);
RefPtr<IDispatch> ToDispatch(const Variant& value);

// A new value of base type `target` (no VT_ARRAY/VT_BYREF bits) converted
// from `value`, by the same rules and with the same failures as the
// conversions above; VT_VARIANT yields a plain copy of what `value` refers
// to. Used to store items into array elements.
Variant ChangeType(const Variant& value, VarType target);

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_VARIANT_CONVERSION_H_
