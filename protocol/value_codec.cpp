// The wire form of a Variant: a 32-bit type field, then the payload. Arrays
// carry their shape and then either their raw element bytes or every element
// as a complete value. All integers are little-endian 32-bit.

#include "protocol/value_codec.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol/data_dispatch.h"
#include "protocol/exceptions.h"
#include "protocol/safe_array.h"

namespace tarnwick {

namespace {

constexpr uint32_t kVariantRefField = VT_BYREF;  // a reference to a whole Variant

static_assert(DecodeBudget::kCeiling > SafeArray::kMaxStorageBytes + DecodeBudget::kFloor / 2,
              "a raw array of the largest storage must fit a block's budget");

[[noreturn]] void InvalidPacket() { throw Exception("Invalid data packet"); }

[[noreturn]] void Unsupported(uint32_t type_field) {
  throw EInterpreterError(Format("Unsupported variant type: %.4X", type_field));
}

void WriteInt32(IDataBlock& block, int32_t value) { block.WriteData(&value, 4); }

// A short read means the peer announced more than it sent.
void ReadExact(IDataBlock& block, void* destination, int32_t count) {
  if (count > 0 && block.ReadData(destination, count) != count) InvalidPacket();
}

int32_t ReadInt32(IDataBlock& block) {
  int32_t value;
  ReadExact(block, &value, 4);
  return value;
}

void Skip(IDataBlock& block, int32_t count) {
  char scratch[4096];
  while (count > 0) {
    int32_t n = std::min<int32_t>(count, sizeof scratch);
    ReadExact(block, scratch, n);
    count -= n;
  }
}

// What a proxy costs: the object and its entry in the proxy list.
constexpr size_t kProxyCost = sizeof(TDataDispatch) + 4 * DecodeBudget::kPerAllocation + 4 * sizeof(void*);

// Bases whose array elements travel as one run of bytes. VT_ERROR is not
// among them although its elements have a fixed size.
bool TravelsRaw(VarType base) { return CanMakeArray(base) && PayloadWidth(base) > 0 && base != VT_ERROR; }

// The index vector of the element form: the last dimension turns fastest.
// False once dimension 1 has passed its high bound.
bool Advance(std::vector<int32_t>& index, const std::vector<ArrayBound>& bounds) {
  for (size_t d = index.size(); d-- > 0;) {
    if (index[d] < bounds[d].high) {
      ++index[d];
      return true;
    }
    index[d] = bounds[d].low;
  }
  return false;
}

// The text a by-reference VT_BSTR stands for: up to its first code unit 0.
std::u16string_view UpToZero(const std::u16string& text) {
  std::u16string_view view(text);
  return view.substr(0, view.find(u'\0'));
}

void WriteText(IDataBlock& block, std::u16string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX / 2)) throw EInterpreterError("Text too long to send");
  WriteInt32(block, static_cast<int32_t>(text.size()));
  block.WriteData(text.data(), static_cast<int32_t>(text.size() * 2));
}

}  // namespace

void ValueCodec::WriteValue(const Variant& value, IDataBlock& block, int depth) {
  if (depth > MaxValueNesting) throw EInterpreterError("Value nested too deeply to send");
  VarType type = value.Type();
  if (type & VT_ARRAY) {
    WriteArrayValue(value, block, depth);
    return;
  }
  bool by_ref = value.IsByRef();
  // A by-reference value without storage has nothing to send.
  if (by_ref && value.Reference() == nullptr && type != (VT_BYREF | VT_EMPTY) && type != (VT_BYREF | VT_NULL))
    Unsupported(type);
  uint32_t field = type;
  switch (value.BaseType()) {
    case VT_EMPTY:
      WriteInt32(block, static_cast<int32_t>(field));
      // 0x4000 alone announces a referenced Variant; follow it with one so
      // the reader takes exactly one value.
      if (field == kVariantRefField) WriteInt32(block, VT_EMPTY);
      return;
    case VT_NULL:
      WriteInt32(block, static_cast<int32_t>(field));
      return;
    case VT_BSTR:
      WriteInt32(block, static_cast<int32_t>(field));
      WriteText(block, by_ref ? UpToZero(*static_cast<const std::u16string*>(value.Reference()))
                              : std::u16string_view(value.Text()));
      return;
    case VT_DISPATCH: {
      if (by_ref) Unsupported(type);
      // A table number would make the peer call whatever object holds that
      // slot; no object travels as no value.
      if (!value.Object()) {
        WriteInt32(block, VT_EMPTY);
        return;
      }
      int32_t id = objects_.RegisterLocalObject(value);
      WriteInt32(block, VT_DISPATCH);
      WriteInt32(block, id);
      return;
    }
    case VT_VARIANT:
      if (!by_ref) Unsupported(type);
      WriteInt32(block, static_cast<int32_t>(kVariantRefField));
      WriteValue(*static_cast<const Variant*>(value.Reference()), block, depth + 1);
      return;
    case VT_UNKNOWN:
      Unsupported(type);
    default:
      break;
  }
  int width = PayloadWidth(value.BaseType());
  if (width < 0) Unsupported(type);
  WriteInt32(block, static_cast<int32_t>(field));
  block.WriteData(by_ref ? value.Reference() : value.Payload(), width);
}

void ValueCodec::WriteArrayValue(const Variant& value, IDataBlock& block, int depth) {
  const SafeArray* array = value.Array();
  if (!array) throw EVariantInvalidArgError("Invalid argument");
  VarType base = array->ElementType();
  int dimensions = array->DimensionCount();
  std::vector<ArrayBound> bounds(static_cast<size_t>(dimensions));
  for (int d = 1; d <= dimensions; ++d) bounds[static_cast<size_t>(d - 1)] = {array->LowBound(d), array->HighBound(d)};

  WriteInt32(block, value.Type());
  WriteInt32(block, dimensions);
  for (const ArrayBound& b : bounds) WriteInt32(block, b.low);
  for (const ArrayBound& b : bounds) WriteInt32(block, b.high);

  if (TravelsRaw(base)) {
    // The storage is capped below 2 GiB, so its size fits the count field.
    auto size = static_cast<int32_t>(array->StorageSize());
    WriteInt32(block, size);
    block.WriteData(array->Data(), size);
    return;
  }
  // The first element is fetched before any bound is compared, so an empty
  // array fails here like an index out of range.
  std::vector<int32_t> index(bounds.size());
  for (size_t d = 0; d < bounds.size(); ++d) index[d] = bounds[d].low;
  do {
    WriteValue(array->GetElement(index), block, depth + 1);
  } while (Advance(index, bounds));
}

Variant ValueCodec::ReadValue(IDataBlock& block, ReadFlags* flags) {
  DecodeBudget budget(block.BodySize());
  return ReadValue(block, budget, flags);
}

Variant ValueCodec::ReadValue(IDataBlock& block, DecodeBudget& budget, ReadFlags* flags, int depth) {
  if (depth > MaxValueNesting) InvalidPacket();
  ReadFlags own;
  ReadFlags& f = flags ? *flags : own;
  f = ReadFlags{};
  auto field = static_cast<uint32_t>(ReadInt32(block));
  if (field & VT_BYREF) f.WasByRef = true;
  if (field == kVariantRefField) {
    f.WasVariantRef = true;
    return ReadValue(block, budget, nullptr, depth + 1);
  }
  field &= ~uint32_t{VT_BYREF};
  if (field & VT_ARRAY) return ReadArrayValue(field, block, budget, depth);

  uint32_t base = field & VT_TYPEMASK;
  switch (base) {
    case VT_EMPTY:
      return Variant();
    case VT_NULL:
      return Variant::Null();
    case VT_BSTR: {
      int32_t length = ReadInt32(block);
      if (length <= 0) return Variant::FromUtf16(std::u16string());
      if (length > block.ReadRemaining() / 2) InvalidPacket();
      budget.Charge(size_t{2} * static_cast<size_t>(length) + 2 + DecodeBudget::kPerAllocation);
      std::u16string text(static_cast<size_t>(length), u'\0');
      ReadExact(block, text.data(), length * 2);
      return Variant::FromUtf16(std::move(text));
    }
    case VT_DISPATCH: {
      int32_t id = ReadInt32(block);
      budget.Charge(kProxyCost);
      return Variant::FromDispatch(objects_.NewProxy(id));
    }
    case VT_UNKNOWN:
      Unsupported(field);
    default:
      break;
  }
  int width = PayloadWidth(base);
  if (width < 0) Unsupported(field);
  Variant value;
  ReadExact(block, value.Payload(), width);
  // The type word is the field's low half as sent, bits 12 and 15 included.
  value.SetTypeWordOnly(static_cast<VarType>(field & 0xFFFF));
  return value;
}

Variant ValueCodec::ReadArrayValue(uint32_t type_field, IDataBlock& block, DecodeBudget& budget, int depth) {
  auto base = static_cast<VarType>(type_field & VT_TYPEMASK);
  int32_t dimensions = ReadInt32(block);
  // A shape no array can have fails as making the array would, before
  // anything is read or allocated for it.
  if (dimensions < 1 || dimensions > SafeArray::kMaxDimensions || !CanMakeArray(base))
    throw EVariantArrayCreateError("Error creating variant or safe array");
  // Each dimension takes two bounds of 4 bytes; no bigger count fits.
  if (dimensions > block.ReadRemaining() / 8) InvalidPacket();
  // The array object, its dimensions, and the bounds and index kept here.
  const auto dims = static_cast<size_t>(dimensions);
  budget.Charge(sizeof(SafeArray) + 3 * (dims * sizeof(ArrayBound) + DecodeBudget::kPerAllocation));
  std::vector<ArrayBound> bounds(dims);
  for (ArrayBound& b : bounds) b.low = ReadInt32(block);
  for (ArrayBound& b : bounds) b.high = ReadInt32(block);

  // Making the array: the shape alone decides whether it can be made.
  const size_t elements = SafeArray::ElementTotal(base, bounds);

  if (!TravelsRaw(base)) {
    // Every element takes at least a type field.
    if (elements > static_cast<size_t>(block.ReadRemaining() / 4)) InvalidPacket();
    budget.Charge(elements, sizeof(Variant));
    std::unique_ptr<SafeArray> array = SafeArray::Create(base, bounds);
    // Like the writer, the first element is read and stored before any
    // bound is compared.
    std::vector<int32_t> index(bounds.size());
    for (size_t d = 0; d < bounds.size(); ++d) index[d] = bounds[d].low;
    do {
      array->PutElement(index, ReadValue(block, budget, nullptr, depth + 1));
    } while (Advance(index, bounds));
    return Variant::FromArray(std::move(array));
  }

  // A negative count reads nothing; fewer bytes than the storage leave the
  // remaining elements zero.
  const int32_t byte_count = ReadInt32(block);
  if (byte_count > block.ReadRemaining()) InvalidPacket();
  const size_t storage = elements * static_cast<size_t>(ArrayElementSize(base));
  // Byte arrays that fill their storage exactly take over the block's bytes
  // instead of copying them (wider elements might sit misaligned there).
  if (ArrayElementSize(base) == 1 && byte_count > 0 && static_cast<size_t>(byte_count) == storage) {
    if (ByteRange bytes = block.ShareBody(byte_count); bytes.HasBuffer())
      return Variant::FromArray(SafeArray::CreateOver(base, bounds, std::move(bytes)));
  }
  // The whole storage is charged, not only the bytes sent: it is all
  // taken now, and a copy or an echo of the array costs all of it again.
  budget.Charge(storage + DecodeBudget::kPerAllocation);
  std::unique_ptr<SafeArray> array = SafeArray::Create(base, bounds);
  // Never past the storage: surplus bytes are skipped so the next value
  // starts where the sender put it.
  const auto fit = static_cast<int32_t>(std::clamp<int64_t>(byte_count, 0, static_cast<int64_t>(storage)));
  if (fit > 0) {
    ReadExact(block, array->Lock(), fit);
    array->Unlock();
  }
  Skip(block, byte_count - fit);
  return Variant::FromArray(std::move(array));
}

}  // namespace tarnwick
