#ifndef TARNWICK_PROTOCOL_SAFE_ARRAY_H_
#define TARNWICK_PROTOCOL_SAFE_ARRAY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/arrival.h"
#include "base/byte_buffer.h"
#include "base/byte_range.h"
#include "protocol/ole_types.h"
#include "protocol/variant.h"

namespace tarnwick {

// The array object behind a VT_ARRAY value: an element base type, 1 to 64
// dimensions (lower bound, element count) and one contiguous element storage
// in which the index of dimension 1 varies fastest.
//
// Elements of a fixed size (bases 2-7, 10, 11, 16-19) lie little-endian in a
// counted ByteBuffer at an offset, which may be shared with a received block
// or handed to a memory stream; the array copies the bytes before it writes
// into a buffer someone else also holds. Shared bytes of a received block may
// still be arriving: reading the elements waits for them. Elements of bases
// 8, 9, 12 and 13 are held as Variants of the element kind (a whole Variant
// for base 12).
//
// Element operations raise ESafeArrayBoundsError for a bad index or index
// count, ESafeArrayLockedError when the array must be unlocked, and
// ESafeArrayError(code) otherwise. Creation raises EVariantArrayCreateError.
class SafeArray {
 public:
  static constexpr int kMaxDimensions = 64;
  // Upper limit of the element storage, so that a 32-bit count can describe
  // it and a hostile size never turns into an absurd allocation.
  static constexpr size_t kMaxStorageBytes = 0x7FFFFFFF;

  // A new array with zero / empty / null / VT_EMPTY elements. Raises
  // EVariantArrayCreateError for a base that makes no array, 0 or more than
  // 64 dimensions, a negative element count or storage that cannot be had.
  static std::unique_ptr<SafeArray> Create(VarType base, std::span<const ArrayBound> bounds);
  // Like Create for a fixed-size base, but the element storage is the first
  // bytes of `bytes`, shared and not copied. `bytes` must hold at least the
  // storage size, within its buffer; otherwise EVariantArrayCreateError.
  static std::unique_ptr<SafeArray> CreateOver(VarType base, std::span<const ArrayBound> bounds, ByteRange bytes);
  // The number of elements an array of this shape has. Raises
  // EVariantArrayCreateError where Create would for the shape (base,
  // dimension count, a negative count, storage beyond kMaxStorageBytes);
  // allocates nothing.
  static size_t ElementTotal(VarType base, std::span<const ArrayBound> bounds);

  SafeArray(const SafeArray&) = delete;
  SafeArray& operator=(const SafeArray&) = delete;
  ~SafeArray();

  // A deep copy (texts duplicated, references taken again), unlocked.
  // Raises EVariantArrayCreateError when the memory cannot be had.
  std::unique_ptr<SafeArray> Clone() const;

  VarType ElementType() const noexcept { return base_; }
  int DimensionCount() const noexcept { return static_cast<int>(dims_.size()); }
  // Dimensions are numbered from 1; ESafeArrayBoundsError outside.
  int32_t LowBound(int dimension) const;
  int32_t HighBound(int dimension) const;
  uint32_t ElementCount(int dimension) const;
  size_t TotalElements() const noexcept { return total_; }
  // True when the elements lie as raw bytes (see the class comment).
  bool IsRaw() const noexcept { return raw_; }
  // Bytes per element: the wire size for raw bases, sizeof(Variant) else.
  size_t ElementSize() const noexcept { return element_size_; }
  // Size in bytes of the element storage.
  size_t StorageSize() const noexcept { return total_ * element_size_; }
  int LockCount() const noexcept { return locks_; }

  // Increments the lock count and returns the element storage, writable
  // (raw bytes, or Variant* for bases 8, 9, 12, 13), valid until the
  // matching Unlock. Raises ESafeArrayError(E_OUTOFMEMORY) when shared bytes
  // cannot be copied.
  void* Lock();
  // ESafeArrayError(E_UNEXPECTED) when the array is not locked.
  void Unlock();
  // Read-only view of the storage; valid until the next non-const call.
  // Waits for raw bytes that are still arriving, and raises the failure
  // that ended their arrival.
  const void* Data() const;

  // One index per dimension, in dimension order.
  // A copy of the element, typed with the element base (base 12: the whole
  // element).
  Variant GetElement(std::span<const int32_t> indices) const;
  // Stores `item` converted to the element base (base 12: a copy of it);
  // conversion failures raise the Variant conversion errors.
  void PutElement(std::span<const int32_t> indices, const Variant& item);
  // The same, but an item already of the element's kind is moved in.
  void PutElement(std::span<const int32_t> indices, Variant&& item);
  // One-dimensional arrays only: sets the high bound, keeping the lower
  // bound and the elements that remain; new elements as in a new array.
  // ESafeArrayLockedError while locked, ESafeArrayError(E_INVALIDARG) for
  // several dimensions or a negative count, ESafeArrayError(E_OUTOFMEMORY).
  void Resize(int32_t new_high_bound);

  // Hands the raw element storage out without copying (a range with no
  // buffer when it has been handed out before). The array keeps its
  // dimensions and lower bounds, but every element count becomes 0. No
  // value, and nothing changes, when the array is locked or its elements are
  // not raw.
  std::optional<ByteRange> TakeRawStorage();

 private:
  struct Dimension {
    int32_t low;
    uint32_t count;
  };

  SafeArray(VarType base, std::vector<Dimension> dims, size_t total);
  // Checks base and bounds and works out the element total; raises
  // EVariantArrayCreateError.
  static std::unique_ptr<SafeArray> MakeShape(VarType base, std::span<const ArrayBound> bounds);
  // Storage position of an element; ESafeArrayBoundsError when invalid.
  size_t IndexOf(std::span<const int32_t> indices) const;
  // The raw element storage, read through waits.
  ByteReader Storage() const { return ByteReader(ByteRange(buffer_, offset_, StorageSize())); }
  // Waits until the raw bytes are all in.
  void Settle() const;
  // Makes the raw bytes the array's own before it writes into them.
  void MakeWritable();
  uint8_t* RawBytes() noexcept;
  const uint8_t* RawBytes() const noexcept;
  // A new element of this array's kind (bases 8, 9, 12, 13).
  Variant NewElement() const;

  VarType base_;
  bool raw_;
  size_t element_size_;
  std::vector<Dimension> dims_;
  size_t total_;
  int locks_ = 0;
  RefPtr<ByteBuffer> buffer_;  // raw bases
  size_t offset_ = 0;
  std::vector<Variant> elements_;  // bases 8, 9, 12, 13
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_SAFE_ARRAY_H_
