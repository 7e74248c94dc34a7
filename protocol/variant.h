#ifndef TARNWICK_PROTOCOL_VARIANT_H_
#define TARNWICK_PROTOCOL_VARIANT_H_

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/ole_types.h"

namespace tarnwick {

class SafeArray;

// One dimension of an array as (lower bound, high bound); high = low - 1 for
// an empty dimension.
struct ArrayBound {
  int32_t low;
  int32_t high;
};

// The self-describing value of the protocol: a 16-bit type word and a payload.
//
// Ownership: VT_BSTR owns its text, VT_DISPATCH/VT_UNKNOWN hold one counted
// reference, VT_ARRAY owns its array object (copying copies all elements).
// A VT_BYREF value only holds the address of storage owned by someone else:
//   VT_BYREF|fixed-size base  -> the payload bytes (e.g. int32_t for VT_I4)
//   VT_BYREF|VT_BSTR          -> std::u16string
//   VT_BYREF|VT_DISPATCH/UNKN -> RefPtr<IUnknown>
//   VT_BYREF|VT_VARIANT       -> Variant
//   VT_BYREF|VT_ARRAY|base    -> SafeArray
class Variant {
 public:
  Variant() noexcept;
  ~Variant();
  Variant(const Variant& other);  // CopyValue
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept;  // leaves `other` VT_EMPTY
  Variant& operator=(Variant&& other) noexcept;

  // Makers. Integers the protocol stores are always VT_I4.
  static Variant FromInt32(int32_t value);
  static Variant FromBool(bool value);
  static Variant FromUtf16(std::u16string text);
  static Variant FromLocal(std::string_view text);  // converted from the locale's character set
  static Variant FromDispatch(RefPtr<IDispatch> object);
  static Variant FromUnknown(RefPtr<IUnknown> object);
  static Variant Null();
  // A value of a fixed-size base (codes with a payload width, 14 and 15 too)
  // whose payload is the first PayloadWidth(base) bytes at `payload`.
  static Variant FromPayload(VarType base, const void* payload);
  // VT_BYREF|`base` referring to `storage` (see the table above).
  static Variant ByRef(VarType base, void* storage);
  // Takes ownership of an array object: VT_ARRAY|its element type.
  static Variant FromArray(std::unique_ptr<SafeArray> array);

  VarType Type() const noexcept { return type_; }  // TypeWordOf, unresolved
  VarType BaseType() const noexcept { return type_ & VT_TYPEMASK; }
  bool IsByRef() const noexcept { return (type_ & VT_BYREF) != 0; }

  // Follows VT_BYREF|VT_VARIANT references to the value they end at.
  const Variant& Resolved() const noexcept;
  Variant& Resolved() noexcept;

  // Direct payload access; valid only for the matching kind (asserted in
  // debug builds).
  // Fixed-size payload bytes (8): any kind that owns nothing and refers to
  // nothing.
  void* Payload() noexcept {
    assert(HasFixedPayload());
    return fixed_;
  }
  const void* Payload() const noexcept {
    assert(HasFixedPayload());
    return fixed_;
  }
  // The first 4 payload bytes: a VT_I4 or VT_ERROR, or another kind that
  // carries a VT_I4's bytes.
  int32_t AsInt32() const noexcept;
  const std::u16string& Text() const noexcept {  // VT_BSTR
    assert(KindOf(type_) == VT_BSTR);
    return text_;
  }
  std::u16string& Text() noexcept {
    assert(KindOf(type_) == VT_BSTR);
    return text_;
  }
  const RefPtr<IUnknown>& Object() const noexcept {  // VT_DISPATCH/VT_UNKNOWN
    assert(KindOf(type_) == VT_DISPATCH || KindOf(type_) == VT_UNKNOWN);
    return object_;
  }
  SafeArray* Array() const noexcept;  // VT_ARRAY (owned or by reference), else null
  void* Reference() const noexcept {  // VT_BYREF address
    assert(IsByRef());
    return ref_;
  }

  // The address of this value's own payload storage, as a by-reference
  // value would point at it; null for VT_EMPTY and VT_NULL.
  void* ValueStorage() noexcept;

  // Overwrites the type word without touching the payload; callers keep the
  // ownership rules (used when storing a decoded payload over another kind):
  // whatever the value owns must be owned the same way under `type`.
  void SetTypeWordOnly(VarType type) noexcept {
    assert(OwnsNothing() || Owning(type) == Owning(type_));
    type_ = type;
  }

  friend void ClearValue(Variant& value) noexcept;

 private:
  // Takes over `other`'s content; this value must be VT_EMPTY.
  void MoveFrom(Variant& other) noexcept;

  // The type word without the bits that do not change what the value holds
  // (12 and 15), VT_ARRAY and VT_BYREF kept.
  static constexpr VarType KindOf(VarType type) noexcept { return type & (VT_TYPEMASK | VT_ARRAY | VT_BYREF); }
  // What a value of `type` owns: VT_ARRAY, VT_BSTR, VT_UNKNOWN (for both
  // object kinds) or VT_EMPTY for nothing.
  static constexpr VarType Owning(VarType type) noexcept {
    if (type & VT_BYREF) return VT_EMPTY;
    if (type & VT_ARRAY) return VT_ARRAY;
    const VarType base = type & VT_TYPEMASK;
    if (base == VT_BSTR) return VT_BSTR;
    if (base == VT_DISPATCH || base == VT_UNKNOWN) return VT_UNKNOWN;
    return VT_EMPTY;
  }
  bool HasFixedPayload() const noexcept { return !(type_ & VT_BYREF) && Owning(type_) == VT_EMPTY; }
  bool OwnsNothing() const noexcept { return text_.empty() && !object_ && !array_; }

  VarType type_ = VT_EMPTY;
  alignas(8) unsigned char fixed_[8] = {};
  void* ref_ = nullptr;
  std::u16string text_;
  RefPtr<IUnknown> object_;
  std::unique_ptr<SafeArray> array_;
};

// Releases what the value owns and makes it VT_EMPTY.
void ClearValue(Variant& value) noexcept;
void CopyValue(Variant& destination, const Variant& source);
// True for VT_EMPTY and for an object reference without an object, read
// through references.
bool IsClearValue(const Variant& value);
inline VarType TypeWordOf(const Variant& value) { return value.Type(); }

// Bytes of payload of a fixed-size base code 0..19 (0 for kinds without one);
// -1 for codes the encoding has no width for.
int PayloadWidth(uint32_t base) noexcept;
// Element size in array storage for bases that can make an array, else 0.
int ArrayElementSize(VarType base) noexcept;
// True for the element bases 2..13 and 16..19.
bool CanMakeArray(VarType base) noexcept;

// "Integer", "ByRef Array Byte", "$0015", ...
std::string TypeName(VarType type_word);

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_VARIANT_H_
