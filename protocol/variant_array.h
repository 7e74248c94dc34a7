#ifndef TARNWICK_PROTOCOL_VARIANT_ARRAY_H_
#define TARNWICK_PROTOCOL_VARIANT_ARRAY_H_

#include <cstdint>
#include <span>

#include "protocol/variant.h"

namespace tarnwick {

// Array operations on the array a value holds; the value is resolved first.
Variant MakeArray(std::span<const ArrayBound> bounds, VarType base);
int DimensionCount(const Variant& value);
int32_t LowBound(const Variant& value, int dimension);
int32_t HighBound(const Variant& value, int dimension);
void* LockArray(const Variant& value);
void UnlockArray(const Variant& value);
Variant GetElement(const Variant& value, std::span<const int32_t> indices);
void PutElement(Variant& value, std::span<const int32_t> indices, const Variant& item);
void ResizeArray(Variant& value, int32_t new_high_bound);
bool IsArrayValue(const Variant& value);

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_VARIANT_ARRAY_H_
