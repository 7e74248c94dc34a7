/*
 * Carries out array operations on a Variant by resolving it, finding its SafeArray and forwarding
 * the call. Failures of the array classes are turned into variant exceptions where they are caught
 * here. Queries about whether there is an array answer 0 or false for other values, while the
 * remaining operations on a value raise an invalid argument error. Each LockArray needs a matching
 * UnlockArray.
 */
#include "protocol/variant_array.h"

#include "protocol/exceptions.h"
#include "protocol/safe_array.h"

namespace tarnwick {

namespace {

[[noreturn]] void ThrowInvalidArg() { throw EVariantInvalidArgError("Invalid argument"); }
[[noreturn]] void ThrowBadIndex() { throw EVariantBadIndexError("Variant or safe array index out of bounds"); }

// A by-reference array with a null address is refused here too, so callers can use the result
// without a check.
SafeArray& ArrayOf(const Variant& value) {
  SafeArray* array = value.Resolved().Array();
  if (!array) ThrowInvalidArg();
  return *array;
}

}  // namespace

Variant MakeArray(std::span<const ArrayBound> bounds, VarType base) {
  return Variant::FromArray(SafeArray::Create(base, bounds));
}

bool IsArrayValue(const Variant& value) { return value.Resolved().Array() != nullptr; }

int DimensionCount(const Variant& value) {
  SafeArray* array = value.Resolved().Array();
  return array ? array->DimensionCount() : 0;
}

int32_t LowBound(const Variant& value, int dimension) {
  SafeArray& array = ArrayOf(value);
  // Dimensions count from 1, so 0 is out of range.
  if (dimension < 1 || dimension > array.DimensionCount()) ThrowBadIndex();
  return array.LowBound(dimension);
}

int32_t HighBound(const Variant& value, int dimension) {
  SafeArray& array = ArrayOf(value);
  if (dimension < 1 || dimension > array.DimensionCount()) ThrowBadIndex();
  return array.HighBound(dimension);
}

void* LockArray(const Variant& value) { return ArrayOf(value).Lock(); }

void UnlockArray(const Variant& value) {
  SafeArray& array = ArrayOf(value);
  // The count is checked first so that an unlock without a lock raises an error and never reaches
  // Unlock.
  if (array.LockCount() == 0) throw EVariantUnexpectedError("Unexpected variant error");
  array.Unlock();
}

Variant GetElement(const Variant& value, std::span<const int32_t> indices) {
  SafeArray& array = ArrayOf(value);
  try {
    return array.GetElement(indices);
  } catch (const ESafeArrayBoundsError&) {
    ThrowBadIndex();
  }
}

void PutElement(Variant& value, std::span<const int32_t> indices, const Variant& item) {
  SafeArray& array = ArrayOf(value);
  // A typed array takes only single values of an element kind: an array, VT_EMPTY or VT_NULL is
  // refused before the store. An array of variants skips this test.
  if (array.ElementType() != VT_VARIANT) {
    VarType kind = static_cast<VarType>(item.Resolved().Type() & ~VT_BYREF);
    if ((kind & VT_ARRAY) || !CanMakeArray(kind)) throw EVariantTypeCastError("Invalid variant type conversion");
  }
  try {
    array.PutElement(indices, item);
  } catch (const ESafeArrayBoundsError&) {
    ThrowBadIndex();
  }
}

void ResizeArray(Variant& value, int32_t new_high_bound) {
  SafeArray& array = ArrayOf(value);
  try {
    array.Resize(new_high_bound);
  } catch (const ESafeArrayError&) {
    throw EVariantArrayCreateError("Error creating variant or safe array");
  }
}

}  // namespace tarnwick
