/*
 * Keeps an array's elements either as bytes in a counted buffer or as a vector of Variants, with
 * the element base deciding which at construction. Every new shape passes ElementTotal first, so
 * later code can multiply counts and sizes without overflow checks. Index lists become one storage
 * position through IndexOf. Raw bytes may be shared with other holders or still arriving, so
 * writers call MakeWritable before taking a pointer, and Resize settles them first. The lock count
 * blocks resizing and handing out the storage.
 */
#include "protocol/safe_array.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "protocol/exceptions.h"
#include "protocol/variant_conversion.h"

namespace tarnwick {

namespace {

[[noreturn]] void ThrowCreateError() { throw EVariantArrayCreateError("Error creating variant or safe array"); }

}  // namespace

SafeArray::SafeArray(VarType base, std::vector<Dimension> dims, size_t total)
    : base_(base),
      raw_(base != VT_BSTR && base != VT_DISPATCH && base != VT_VARIANT && base != VT_UNKNOWN),
      element_size_(static_cast<size_t>(ArrayElementSize(base))),
      dims_(std::move(dims)),
      total_(total) {}

SafeArray::~SafeArray() = default;

size_t SafeArray::ElementTotal(VarType base, std::span<const ArrayBound> bounds) {
  if (!CanMakeArray(base) || bounds.empty() || bounds.size() > static_cast<size_t>(kMaxDimensions)) {
    ThrowCreateError();
  }
  // Dividing the cap by the element size first lets the loop compare counts without a product that
  // could overflow.
  size_t max_elements = kMaxStorageBytes / static_cast<size_t>(ArrayElementSize(base));
  size_t total = 1;
  bool empty = false;
  for (const ArrayBound& bound : bounds) {
    // 64-bit arithmetic, since high - low can exceed 32 bits. Bounds 5..4 give count 0, an empty
    // dimension; 5..3 give -1 and fail.
    int64_t count = int64_t{bound.high} - int64_t{bound.low} + 1;
    if (count < 0) ThrowCreateError();
    // The loop goes on after an empty dimension, so a negative count in a later one still raises.
    if (count == 0) empty = true;
    // Once the product is 0 it stays 0; otherwise keep it under the cap.
    if (!empty) {
      // total is at least 1 here. With 2-byte elements the cap is 1073741823; after a count of
      // 65536 the next may be at most 16383.
      if (static_cast<size_t>(count) > max_elements / total) ThrowCreateError();
      total *= static_cast<size_t>(count);
    }
  }
  return empty ? 0 : total;
}

std::unique_ptr<SafeArray> SafeArray::MakeShape(VarType base, std::span<const ArrayBound> bounds) {
  size_t total = ElementTotal(base, bounds);
  std::vector<Dimension> dims;
  dims.reserve(bounds.size());
  for (const ArrayBound& bound : bounds)
    dims.push_back(Dimension{bound.low, static_cast<uint32_t>(int64_t{bound.high} - int64_t{bound.low} + 1)});
  return std::unique_ptr<SafeArray>(new SafeArray(base, std::move(dims), total));
}

std::unique_ptr<SafeArray> SafeArray::Create(VarType base, std::span<const ArrayBound> bounds) {
  std::unique_ptr<SafeArray> array = MakeShape(base, bounds);
  if (array->raw_) {
    size_t size = array->StorageSize();
    array->buffer_ = ByteBuffer::Create(size);
    if (!array->buffer_) ThrowCreateError();
    if (size > 0) std::memset(array->buffer_->Data(), 0, size);
  } else {
    try {
      // Each element starts as a copy of one typed prototype.
      array->elements_.assign(array->total_, array->NewElement());
    } catch (const std::bad_alloc&) {
      ThrowCreateError();
    }
  }
  return array;
}

std::unique_ptr<SafeArray> SafeArray::CreateOver(VarType base, std::span<const ArrayBound> bounds, ByteRange bytes) {
  std::unique_ptr<SafeArray> array = MakeShape(base, bounds);
  // Surplus bytes are accepted and ignored; too few would let an index reach past the range.
  if (!array->raw_ || !bytes.FitsBuffer() || bytes.Size() < array->StorageSize()) ThrowCreateError();
  array->buffer_ = bytes.Buffer();
  array->offset_ = bytes.Offset();
  return array;
}

std::unique_ptr<SafeArray> SafeArray::Clone() const {
  std::unique_ptr<SafeArray> copy(new SafeArray(base_, dims_, total_));
  if (raw_) {
    if (locks_ == 0 || !buffer_) {
      // Unlocked bytes can be shared: whoever writes first copies them.
      copy->buffer_ = buffer_;
      copy->offset_ = offset_;
    } else {
      // A lock holder may be writing through its pointer right now.
      size_t size = StorageSize();
      // The private copy starts at byte 0, so the clone keeps its default offset_ of 0.
      copy->buffer_ = ByteBuffer::Create(size);
      if (!copy->buffer_) ThrowCreateError();
      if (size > 0) std::memcpy(copy->buffer_->Data(), RawBytes(), size);
    }
  } else {
    try {
      copy->elements_ = elements_;
    } catch (const std::bad_alloc&) {
      ThrowCreateError();
    }
  }
  return copy;
}

int32_t SafeArray::LowBound(int dimension) const {
  if (dimension < 1 || dimension > DimensionCount()) throw ESafeArrayBoundsError();
  return dims_[static_cast<size_t>(dimension - 1)].low;
}

int32_t SafeArray::HighBound(int dimension) const {
  if (dimension < 1 || dimension > DimensionCount()) throw ESafeArrayBoundsError();
  const Dimension& d = dims_[static_cast<size_t>(dimension - 1)];
  // In range by construction: count <= high - low + 1 for a valid high.
  return static_cast<int32_t>(int64_t{d.low} + int64_t{d.count} - 1);
}

uint32_t SafeArray::ElementCount(int dimension) const {
  if (dimension < 1 || dimension > DimensionCount()) throw ESafeArrayBoundsError();
  return dims_[static_cast<size_t>(dimension - 1)].count;
}

uint8_t* SafeArray::RawBytes() noexcept { return buffer_ ? buffer_->Data() + offset_ : nullptr; }

const uint8_t* SafeArray::RawBytes() const noexcept { return buffer_ ? buffer_->Data() + offset_ : nullptr; }

void SafeArray::Settle() const {
  if (raw_ && buffer_) Storage().WaitFor(StorageSize());
}

void SafeArray::MakeWritable() {
  // Nothing to do for Variant elements, a missing buffer or a sole holder.
  if (!raw_ || !buffer_ || !buffer_->Shared()) return;
  size_t size = StorageSize();
  // Bytes that have not arrived yet would be missing from the private copy.
  Settle();
  RefPtr<ByteBuffer> own = ByteBuffer::Create(size);
  if (!own) throw ESafeArrayError(E_OUTOFMEMORY);
  if (size > 0) std::memcpy(own->Data(), RawBytes(), size);
  // Replaced only after the copy, because RawBytes() still reads the old buffer; a failed
  // allocation leaves the array unchanged.
  buffer_ = std::move(own);
  offset_ = 0;
}

void* SafeArray::Lock() {
  // Runs before the increment, so a failed copy leaves the lock count as it was.
  MakeWritable();
  ++locks_;
  if (raw_) return RawBytes();
  return elements_.data();
}

void SafeArray::Unlock() {
  if (locks_ == 0) throw ESafeArrayError(E_UNEXPECTED);
  --locks_;
}

const void* SafeArray::Data() const {
  Settle();
  if (raw_) return RawBytes();
  return elements_.data();
}

size_t SafeArray::IndexOf(std::span<const int32_t> indices) const {
  if (indices.size() != dims_.size()) throw ESafeArrayBoundsError();
  size_t position = 0;
  size_t stride = 1;
  for (size_t i = 0; i < dims_.size(); ++i) {
    // With bounds 0..2 and 1..4, indices (2, 3) are relative 2 and 2, giving position 2 + 2 * 3 =
    // 8. A count of 0 rejects any index.
    int64_t relative = int64_t{indices[i]} - int64_t{dims_[i].low};
    if (relative < 0 || relative >= int64_t{dims_[i].count}) throw ESafeArrayBoundsError();
    // No overflow: the product of all counts is total_.
    position += static_cast<size_t>(relative) * stride;
    stride *= dims_[i].count;
  }
  return position;
}

Variant SafeArray::NewElement() const {
  Variant element;
  // Typed empties let an element report the array's base even before anything is stored in it.
  switch (base_) {
    case VT_BSTR:
      element = Variant::FromUtf16(std::u16string());
      break;
    case VT_DISPATCH:
      element = Variant::FromDispatch(nullptr);
      break;
    case VT_UNKNOWN:
      element = Variant::FromUnknown(nullptr);
      break;
    default:
      break;  // VT_VARIANT elements start VT_EMPTY
  }
  return element;
}

Variant SafeArray::GetElement(std::span<const int32_t> indices) const {
  size_t position = IndexOf(indices);
  if (raw_) {
    // Goes through the waiting reader, not RawBytes(), as the bytes may still be arriving.
    return Variant::FromPayload(base_, Storage().At(position * element_size_, element_size_));
  }
  return elements_[position];
}

void SafeArray::PutElement(std::span<const int32_t> indices, const Variant& item) {
  size_t position = IndexOf(indices);
  if (base_ == VT_VARIANT) {
    elements_[position] = item;
    return;
  }
  // Converted before storage is touched, so a failed conversion changes nothing.
  Variant converted = ChangeType(item, base_);
  if (raw_) {
    // Must precede RawBytes(), since it can replace the buffer and reset offset_.
    MakeWritable();
    std::memcpy(RawBytes() + position * element_size_, converted.Payload(), element_size_);
  } else {
    elements_[position] = std::move(converted);
  }
}

void SafeArray::PutElement(std::span<const int32_t> indices, Variant&& item) {
  // Only Variant storage can take the item over; raw bases and other types go through the
  // converting overload.
  if (!raw_ && (base_ == VT_VARIANT || item.Type() == base_)) {
    elements_[IndexOf(indices)] = std::move(item);
    return;
  }
  PutElement(indices, static_cast<const Variant&>(item));
}

void SafeArray::Resize(int32_t new_high_bound) {
  if (locks_ > 0) throw ESafeArrayLockedError();
  if (dims_.size() != 1) throw ESafeArrayError(E_INVALIDARG);
  int64_t count = int64_t{new_high_bound} - int64_t{dims_[0].low} + 1;
  if (count < 0) throw ESafeArrayError(E_INVALIDARG);
  size_t new_total = static_cast<size_t>(count);
  if (new_total > kMaxStorageBytes / element_size_) throw ESafeArrayError(E_OUTOFMEMORY);
  if (raw_) {
    Settle();
    size_t old_size = StorageSize();
    size_t new_size = new_total * element_size_;
    size_t kept = std::min(old_size, new_size);
    // Resizing in place would disturb other holders, and a nonzero offset_ means the storage does
    // not begin at the buffer's start.
    if (buffer_ && !buffer_->Shared() && offset_ == 0) {
      if (!buffer_->ResizeExact(new_size)) throw ESafeArrayError(E_OUTOFMEMORY);
    } else {
      RefPtr<ByteBuffer> grown = ByteBuffer::Create(new_size);
      if (!grown) throw ESafeArrayError(E_OUTOFMEMORY);
      if (kept > 0) std::memcpy(grown->Data(), RawBytes(), kept);
      buffer_ = std::move(grown);
      offset_ = 0;
    }
    // Growing 4-byte elements from 0..2 to 0..4 keeps 12 bytes and zeroes bytes 12 to 19.
    if (new_size > kept) std::memset(buffer_->Data() + kept, 0, new_size - kept);
  } else {
    try {
      elements_.resize(new_total, NewElement());
    } catch (const std::bad_alloc&) {
      throw ESafeArrayError(E_OUTOFMEMORY);
    }
  }
  // The shape changes last: StorageSize() above needs the old total, and a throw leaves the old
  // shape in place.
  dims_[0].count = static_cast<uint32_t>(new_total);
  total_ = new_total;
}

std::optional<ByteRange> SafeArray::TakeRawStorage() {
  if (!raw_ || locks_ > 0) return std::nullopt;
  // The range takes its size from total_, so the counts are cleared only afterwards. Zero counts
  // then make IndexOf refuse every index until a Resize.
  ByteRange storage(std::move(buffer_), offset_, StorageSize());
  buffer_ = nullptr;
  offset_ = 0;
  for (Dimension& d : dims_) d.count = 0;
  total_ = 0;
  return storage;
}

}  // namespace tarnwick
