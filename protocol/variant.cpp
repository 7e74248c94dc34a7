// The core of Variant: construction, ownership, the type words and their
// sizes. Conversions and array operations live in their own units.

#include "protocol/variant.h"

#include <cstring>
#include <utility>

#include "protocol/exceptions.h"
#include "protocol/safe_array.h"
#include "protocol/text_conversion.h"

namespace tarnwick {

namespace {

// Bounds the walk along VT_BYREF|VT_VARIANT chains, so that a chain that
// loops back on itself cannot hang a conversion.
constexpr int kMaxResolveHops = 64;

// The exact type word of a reference to another Variant. The walk compares the whole word with it,
// so a by-reference array of variants does not match and ends the walk.
constexpr VarType kByRefVariant = VT_BYREF | VT_VARIANT;

}  // namespace

// ---- Variant ----

Variant::Variant() noexcept = default;

// Defined here and not in the header because destroying the unique_ptr needs the complete
// SafeArray, which the header only declares.
Variant::~Variant() = default;

// Text is duplicated and an array is cloned with its elements, while an object is shared through
// one more counted reference. A by-reference value copies just the address, so both values then
// refer to the same storage.
Variant::Variant(const Variant& other)
    : type_(other.type_), ref_(other.ref_), text_(other.text_), object_(other.object_) {
  std::memcpy(fixed_, other.fixed_, sizeof(fixed_));
  if (other.array_) array_ = other.array_->Clone();
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // Copy first: `other` may live inside what this value is about to release.
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Variant::Variant(Variant&& other) noexcept { MoveFrom(other); }

// The content goes through a local because `other` may be an element of the array this value is
// about to release. ClearValue must come before MoveFrom, which expects an empty target.
Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    Variant taken(std::move(other));
    ClearValue(*this);
    MoveFrom(taken);
  }
  return *this;
}

// The target has to be empty: the text is swapped, so leftover text here would end up in `other`,
// which must come out as an empty value.
void Variant::MoveFrom(Variant& other) noexcept {
  assert(type_ == VT_EMPTY && OwnsNothing());
  type_ = std::exchange(other.type_, VT_EMPTY);
  std::memcpy(fixed_, other.fixed_, sizeof(fixed_));
  std::memset(other.fixed_, 0, sizeof(other.fixed_));
  ref_ = std::exchange(other.ref_, nullptr);
  text_.swap(other.text_);
  object_ = std::move(other.object_);
  array_ = std::move(other.array_);
}

Variant Variant::FromInt32(int32_t value) {
  Variant v;
  v.type_ = VT_I4;
  std::memcpy(v.fixed_, &value, sizeof value);
  return v;
}

// True is stored as the 16-bit word -1, all bits set. Only two of the eight payload bytes are
// written; the rest stay zero.
Variant Variant::FromBool(bool value) {
  Variant v;
  v.type_ = VT_BOOL;
  const int16_t word = value ? -1 : 0;
  std::memcpy(v.fixed_, &word, sizeof word);
  return v;
}

Variant Variant::FromUtf16(std::u16string text) {
  Variant v;
  v.type_ = VT_BSTR;
  v.text_ = std::move(text);
  return v;
}

Variant Variant::FromLocal(std::string_view text) { return FromUtf16(LocalToUtf16(text)); }

Variant Variant::FromDispatch(RefPtr<IDispatch> object) {
  Variant v;
  v.type_ = VT_DISPATCH;
  v.object_ = std::move(object);
  return v;
}

Variant Variant::FromUnknown(RefPtr<IUnknown> object) {
  Variant v;
  v.type_ = VT_UNKNOWN;
  v.object_ = std::move(object);
  return v;
}

Variant Variant::Null() {
  Variant v;
  v.type_ = VT_NULL;
  return v;
}

// Bases without a width (0 or -1) copy nothing, so `payload` is not read for them. Flag bits in
// `base` are masked away, so the result is never a reference or an array.
Variant Variant::FromPayload(VarType base, const void* payload) {
  Variant v;
  v.type_ = base & VT_TYPEMASK;
  int width = PayloadWidth(v.type_);
  if (width > 0) std::memcpy(v.fixed_, payload, static_cast<size_t>(width));
  return v;
}

// Nothing is copied or owned: `storage` must outlive the result and have the type that the table
// in the header gives for `base`.
Variant Variant::ByRef(VarType base, void* storage) {
  Variant v;
  v.type_ = static_cast<VarType>(base | VT_BYREF);
  v.ref_ = storage;
  return v;
}

// A null array gives VT_EMPTY. The element type has to be read before the pointer is moved away.
Variant Variant::FromArray(std::unique_ptr<SafeArray> array) {
  Variant v;
  if (!array) return v;
  v.type_ = static_cast<VarType>(VT_ARRAY | array->ElementType());
  v.array_ = std::move(array);
  return v;
}

// Stops at the first value that is not a variant reference, at a null address, or after
// kMaxResolveHops. In the last two cases the result can still be VT_BYREF|VT_VARIANT, so callers
// must be ready for that type.
const Variant& Variant::Resolved() const noexcept {
  const Variant* v = this;
  for (int hops = 0; hops < kMaxResolveHops && v->type_ == kByRefVariant && v->ref_ != nullptr; ++hops) {
    v = static_cast<const Variant*>(v->ref_);
  }
  return *v;
}

Variant& Variant::Resolved() noexcept { return const_cast<Variant&>(std::as_const(*this).Resolved()); }

int32_t Variant::AsInt32() const noexcept {
  assert(HasFixedPayload());
  int32_t value;
  std::memcpy(&value, fixed_, sizeof value);
  return value;
}

// A by-reference array whose address is null also gives null, just like a value that is no array.
SafeArray* Variant::Array() const noexcept {
  if (!(type_ & VT_ARRAY)) return nullptr;
  return IsByRef() ? static_cast<SafeArray*>(ref_) : array_.get();
}

// The flags are tested before the base type, because BaseType drops them and an array of VT_I4
// would otherwise yield `fixed_`. For an array the result is the SafeArray itself, not the pointer
// that owns it.
void* Variant::ValueStorage() noexcept {
  if (IsByRef()) return ref_;
  if (type_ & VT_ARRAY) return array_.get();
  switch (BaseType()) {
    case VT_EMPTY:
    case VT_NULL:
      return nullptr;
    case VT_BSTR:
      return &text_;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return &object_;
    case VT_VARIANT:
      return this;
    default:
      return fixed_;
  }
}

void ClearValue(Variant& value) noexcept {
  // Release only after the value is consistent again: dropping an object or
  // an array may run code that looks at this value.
  std::u16string text;
  // A swap with an empty string guarantees that `text_` ends up empty; a moved-from string may
  // still hold characters.
  text.swap(value.text_);
  RefPtr<IUnknown> object = std::move(value.object_);
  std::unique_ptr<SafeArray> array = std::move(value.array_);
  value.type_ = VT_EMPTY;
  std::memset(value.fixed_, 0, sizeof(value.fixed_));
  value.ref_ = nullptr;
}

void CopyValue(Variant& destination, const Variant& source) { destination = source; }

bool IsClearValue(const Variant& value) {
  const Variant& r = value.Resolved();
  const VarType type = r.Type() & ~VT_BYREF;
  if (type == VT_EMPTY) return true;
  if (type == VT_DISPATCH || type == VT_UNKNOWN) {
    // A by-reference object is reached through its slot, and a missing slot counts as clear just
    // like a slot without an object. VT_NULL is not clear.
    const auto* object = r.IsByRef() ? static_cast<const RefPtr<IUnknown>*>(r.Reference()) : &r.Object();
    return object == nullptr || !*object;
  }
  return false;
}

// ---- sizes ----

int PayloadWidth(uint32_t base) noexcept {
  // Indexed by type code: VT_I2 is 2 and gives 2 bytes, VT_R8 is 5 and gives 8. Text, objects and
  // variants have 0 because their content is not in the fixed payload.
  static constexpr int kWidths[20] = {0, 0, 2, 4, 4, 8, 8, 8, 0, 0, 4, 2, 0, 0, 0, 0, 1, 1, 2, 4};
  return base < 20 ? kWidths[base] : -1;
}

// Text, objects and variants take a whole Variant per element. The CanMakeArray test keeps the -1
// of PayloadWidth from getting out as a size.
int ArrayElementSize(VarType base) noexcept {
  switch (base) {
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_VARIANT:
    case VT_UNKNOWN:
      return static_cast<int>(sizeof(Variant));
    case VT_ERROR:
      return 4;
    default:
      return CanMakeArray(base) ? PayloadWidth(base) : 0;
  }
}

bool CanMakeArray(VarType base) noexcept {
  return (base >= VT_I2 && base <= VT_UNKNOWN) || (base >= VT_I1 && base <= VT_UI4);
}

// ---- names ----

std::string TypeName(VarType type_word) {
  static constexpr const char* kNames[21] = {"Empty",    "Null",     "Smallint", "Integer",  "Single",   "Double",
                                             "Currency", "Date",     "OleStr",   "Dispatch", "Error",    "Boolean",
                                             "Variant",  "Unknown",  "Decimal",  "$0F",      "ShortInt", "Byte",
                                             "Word",     "LongWord", "Int64"};
  unsigned base = type_word & VT_TYPEMASK;
  std::string name;
  if (base < 21) {
    name = kNames[base];
  } else if (base == 0x100) {
    name = "String";
  } else if (base == 0x101) {
    name = "Any";
  } else {
    name = Format("$%.4X", base);
  }
  // "Array" goes on before "ByRef", so a word with both flags reads "ByRef Array Byte".
  if (type_word & VT_ARRAY) name = "Array " + name;
  if (type_word & VT_BYREF) name = "ByRef " + name;
  return name;
}

}  // namespace tarnwick
