/*
 * Checks how SafeArray manages its storage: zeroed memory of its own, or a view of bytes in a
 * reference-counted ByteBuffer. A view shares the buffer until the first PutElement or Lock, which
 * moves the array to a private copy, so neither the block nor a clone sees the write.
 * TakeRawStorage hands the bytes out and leaves the array empty, but only while it is unlocked and
 * raw. The last test ties each kind of failure to its message and status code.
 */
#include "protocol/safe_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/exceptions.h"
#include "protocol/variant_conversion.h"
#include "tests/support/expect_failure.h"

namespace tarnwick {
namespace {

RefPtr<ByteBuffer> BufferOf(std::vector<uint8_t> bytes) {
  RefPtr<ByteBuffer> buffer = ByteBuffer::Create(bytes.size());
  std::memcpy(buffer->Data(), bytes.data(), bytes.size());
  return buffer;
}

// The bytes of `block` from `offset` to its end (none past it).
ByteRange From(const RefPtr<ByteBuffer>& block, size_t offset) {
  // The test for the end keeps the unsigned subtraction from wrapping: offset 5 in a 4-byte block
  // gives length 0, not a huge number. The bad offset itself is kept for CreateOver to refuse.
  return ByteRange(block, offset, offset <= block->Size() ? block->Size() - offset : 0);
}

// Reads through Data, which leaves shared bytes shared; Lock would make the array copy them first.
std::vector<uint8_t> BytesOf(const SafeArray& array) {
  const uint8_t* data = static_cast<const uint8_t*>(array.Data());
  return std::vector<uint8_t>(data, data + array.StorageSize());
}

// For arrays of one dimension: the span covers just the parameter `index`. The element is
// converted to int32_t, so one helper serves several element types.
int32_t ElementAt(const SafeArray& array, int32_t index) { return ToInt32(array.GetElement(std::span(&index, 1))); }

TEST(SafeArrayTest, NewRawArraysAreZeroedWithTheirElementSizes) {
  const struct {
    VarType base;
    size_t size;
  } cases[] = {{VT_I2, 2},    {VT_I4, 4},   {VT_R4, 4}, {VT_R8, 8},  {VT_CY, 8},  {VT_DATE, 8},
               {VT_ERROR, 4}, {VT_BOOL, 2}, {VT_I1, 1}, {VT_UI1, 1}, {VT_UI2, 2}, {VT_UI4, 4}};
  // Each pair is a lower and an inclusive upper bound, so this is 3 x 2 = 6 elements; for VT_R8
  // that makes 48 bytes.
  ArrayBound bounds[] = {{0, 2}, {1, 2}};
  for (const auto& c : cases) {
    std::unique_ptr<SafeArray> array = SafeArray::Create(c.base, bounds);
    EXPECT_TRUE(array->IsRaw());
    EXPECT_EQ(array->ElementSize(), c.size);
    EXPECT_EQ(array->TotalElements(), 6u);
    EXPECT_EQ(BytesOf(*array), std::vector<uint8_t>(6 * c.size, 0)) << c.base;
  }
  for (VarType base : {VT_BSTR, VT_DISPATCH, VT_VARIANT, VT_UNKNOWN}) {
    EXPECT_FALSE(SafeArray::Create(base, bounds)->IsRaw()) << base;
  }
}

TEST(SafeArrayTest, CreateOverSharesTheGivenBytes) {
  // The view starts at offset 2, so its elements 1, 2 and 3 occupy bytes 2 to 7. The trailing 0xCC
  // shows that spare bytes after the array are allowed.
  RefPtr<ByteBuffer> block = BufferOf({0xAA, 0xBB, 1, 0, 2, 0, 3, 0, 0xCC});
  ArrayBound bound{0, 2};
  std::unique_ptr<SafeArray> array = SafeArray::CreateOver(VT_I2, std::span(&bound, 1), From(block, 2));
  EXPECT_EQ(array->Data(), block->Data() + 2);
  EXPECT_EQ(ElementAt(*array, 0), 1);
  EXPECT_EQ(ElementAt(*array, 2), 3);

  // Writing copies first: the block keeps its bytes.
  int32_t index = 1;
  array->PutElement(std::span(&index, 1), Variant::FromInt32(-1));
  EXPECT_NE(array->Data(), block->Data() + 2);
  EXPECT_EQ(ElementAt(*array, 1), -1);
  EXPECT_EQ(ElementAt(*array, 0), 1);
  // Element 1 of the view lies at byte 2 + 1 * 2 = 4, which still holds the old value 2.
  EXPECT_EQ(block->Data()[4], 2);
  // Once it has its own copy, the array no longer holds a reference to the block.
  EXPECT_FALSE(block->Shared());

  // Locking for writing copies as well.
  std::unique_ptr<SafeArray> locked = SafeArray::CreateOver(VT_I2, std::span(&bound, 1), From(block, 2));
  static_cast<uint8_t*>(locked->Lock())[0] = 9;
  locked->Unlock();
  EXPECT_EQ(block->Data()[2], 1);
  EXPECT_EQ(ElementAt(*locked, 0), 9);
}

TEST(SafeArrayTest, CreateOverRefusesWhatDoesNotFit) {
  RefPtr<ByteBuffer> block = BufferOf({1, 2, 3, 4});
  ArrayBound bound{0, 1};  // 2 x VT_I2 = 4 bytes
  // Offset 1 leaves 3 of the 4 bytes needed, offset 5 lies outside the block, and text elements
  // cannot be laid over plain bytes at all.
  const struct {
    const char* name;
    VarType base;
    size_t offset;
  } cases[] = {{"too few bytes after offset", VT_I2, 1}, {"offset past the end", VT_UI1, 5}, {"text base", VT_BSTR, 0}};
  for (const auto& c : cases) {
    try {
      SafeArray::CreateOver(c.base, std::span(&bound, 1), From(block, c.offset));
      // Reached only if CreateOver wrongly succeeds; the test then goes on with the next case.
      ADD_FAILURE() << c.name;
    } catch (const EVariantArrayCreateError& e) {
      EXPECT_EQ(e.Message(), "Error creating variant or safe array") << c.name;
    }
  }
  // An exact fit is accepted and still shares the block.
  EXPECT_EQ(SafeArray::CreateOver(VT_I2, std::span(&bound, 1), From(block, 0))->Data(), block->Data());
  // An upper bound one below the lower means no elements. Such an array needs no bytes, so even
  // the offset at the very end of the block is valid.
  ArrayBound empty{3, 2};
  EXPECT_EQ(SafeArray::CreateOver(VT_UI1, std::span(&empty, 1), From(block, 4))->StorageSize(), 0u);
}

TEST(SafeArrayTest, ClonesAreIndependent) {
  ArrayBound bound{0, 1};
  std::unique_ptr<SafeArray> original = SafeArray::Create(VT_I4, std::span(&bound, 1));
  int32_t zero = 0;
  original->PutElement(std::span(&zero, 1), Variant::FromInt32(5));

  // Writes are then made on each side, through PutElement on the original and through Lock on the
  // clone, because both ways have to separate the two.
  std::unique_ptr<SafeArray> shared = original->Clone();
  original->PutElement(std::span(&zero, 1), Variant::FromInt32(6));
  EXPECT_EQ(ElementAt(*shared, 0), 5);
  static_cast<int32_t*>(shared->Lock())[1] = 7;
  shared->Unlock();
  EXPECT_EQ(ElementAt(*original, 1), 0);

  // A clone taken while the original is locked must not see later writes
  // through the lock.
  int32_t* storage = static_cast<int32_t*>(original->Lock());
  // The pointer from Lock is already out, so sharing the storage here would let storage[0] = 8
  // reach the clone. It must keep the 6 stored before, and it starts unlocked.
  std::unique_ptr<SafeArray> during_lock = original->Clone();
  EXPECT_EQ(during_lock->LockCount(), 0);
  storage[0] = 8;
  original->Unlock();
  EXPECT_EQ(ElementAt(*during_lock, 0), 6);
  EXPECT_EQ(ElementAt(*original, 0), 8);
}

TEST(SafeArrayTest, TakeRawStorageHandsOutTheBytes) {
  RefPtr<ByteBuffer> block = BufferOf({0, 0, 0, 7, 8, 9});
  ArrayBound bound{1, 3};
  std::unique_ptr<SafeArray> array = SafeArray::CreateOver(VT_UI1, std::span(&bound, 1), From(block, 3));

  array->Lock();
  // While the array is locked a caller may hold a pointer into its storage, so nothing is handed
  // out and the array stays as it was.
  EXPECT_FALSE(array->TakeRawStorage());
  array->Unlock();
  // Locking copied the bytes out of the shared block; that copy is handed out.
  std::optional<ByteRange> taken = array->TakeRawStorage();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Size(), 3u);
  const uint8_t* bytes = taken->Buffer()->Data() + taken->Offset();
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + taken->Size()), (std::vector<uint8_t>{7, 8, 9}));

  // This view is never locked or written, so it still refers to the block and its range is handed
  // out as it stands.
  std::unique_ptr<SafeArray> fresh = SafeArray::CreateOver(VT_UI1, std::span(&bound, 1), From(block, 3));
  taken = fresh->TakeRawStorage();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Buffer().get(), block.get());  // no copy
  EXPECT_EQ(taken->Offset(), 3u);
  EXPECT_EQ(taken->Size(), 3u);
  // What is left is an array without elements and with the same lower bound.
  EXPECT_EQ(fresh->TotalElements(), 0u);
  EXPECT_EQ(fresh->LowBound(1), 1);
  // Lower bound 1 with upper bound 0 is the empty form, so even index 1 is now out of bounds.
  EXPECT_EQ(fresh->HighBound(1), 0);
  testing::ExpectFailure<ESafeArrayBoundsError>([&] { ElementAt(*fresh, 1); },
                                                "Variant or safe array index out of bounds");
  // Resize takes the new upper bound, not a count: the array now runs from 1 to 2, and the new
  // elements are zero.
  fresh->Resize(2);  // and it can grow again
  EXPECT_EQ(ElementAt(*fresh, 2), 0);

  std::unique_ptr<SafeArray> texts = SafeArray::Create(VT_BSTR, std::span(&bound, 1));
  EXPECT_FALSE(texts->TakeRawStorage());
  // A refused request must not empty the array; its elements 1 to 3 are still there.
  EXPECT_EQ(texts->TotalElements(), 3u);
}

TEST(SafeArrayTest, FailuresCarryTheirStatusCodes) {
  ArrayBound bounds[] = {{0, 1}, {0, 1}};
  std::unique_ptr<SafeArray> square = SafeArray::Create(VT_I4, bounds);
  std::unique_ptr<SafeArray> line = SafeArray::Create(VT_I4, std::span(bounds, 1));
  // Serves two cases: in the square the first index 2 is past the upper bound 1, while for the
  // line two indexes are one too many.
  int32_t outside[] = {2, 0};
  const struct {
    const char* name;
    std::function<void()> action;
    const char* message;
    HRESULT code;
  } cases[] = {
      {"index outside", [&] { square->GetElement(outside); }, "Variant or safe array index out of bounds",
       DISP_E_BADINDEX},
      {"index count", [&] { line->PutElement(outside, Variant::FromInt32(1)); },
       "Variant or safe array index out of bounds", DISP_E_BADINDEX},
      {"dimension", [&] { square->LowBound(3); }, "Variant or safe array index out of bounds", DISP_E_BADINDEX},
      {"unlock unlocked", [&] { line->Unlock(); }, "Unexpected variant or safe array error: $8000FFFF", E_UNEXPECTED},
      {"resize two dimensions", [&] { square->Resize(4); }, "Unexpected variant or safe array error: $80070057",
       E_INVALIDARG},
      {"resize below empty", [&] { line->Resize(-2); }, "Unexpected variant or safe array error: $80070057",
       E_INVALIDARG},
      {"resize while locked",
       [&] {
         line->Lock();
         try {
           line->Resize(4);
         } catch (...) {
           // Unlocked before the exception goes on, since `line` is shared by the cases and its
           // lock count is checked at the end.
           line->Unlock();
           throw;
         }
       },
       "Variant or safe array is locked", DISP_E_ARRAYISLOCKED},
  };
  for (const auto& c : cases) {
    try {
      c.action();
      ADD_FAILURE() << c.name;
    } catch (const ESafeArrayError& e) {
      EXPECT_EQ(e.Message(), c.message) << c.name;
      EXPECT_EQ(e.ErrorCode(), c.code) << c.name;
    }
  }
  EXPECT_EQ(line->LockCount(), 0);
  // The refused resizes, to -2 and to 4 under a lock, have left the bounds unchanged. With lower
  // bound 0, -1 would be the empty array, so -2 is the first value refused.
  EXPECT_EQ(line->HighBound(1), 1);
}

}  // namespace
}  // namespace tarnwick
