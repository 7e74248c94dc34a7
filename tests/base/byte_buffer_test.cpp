/*
 * Checks how a byte buffer sizes, aligns and keeps its memory as it is created, grown and shrunk.
 * Content is checked by writing a pattern that depends only on the offset, then looking for the
 * first byte that no longer matches. The resize test takes one buffer through a chain of sizes, so
 * each step starts from the bytes the step before left.
 */
#include "base/byte_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarnwick {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A recognisable byte for every offset.
uint8_t PatternAt(size_t offset) { return static_cast<uint8_t>(offset * 7 + offset / 4096); }

// Takes absolute offsets, so a range filled later continues the pattern of an earlier one.
void Fill(ByteBuffer& buffer, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) buffer.Data()[i] = PatternAt(i);
}

// Index of the first byte below `size` that lost its pattern, or `size`.
size_t FirstChanged(const ByteBuffer& buffer, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (buffer.Data()[i] != PatternAt(i)) return i;
  }
  return size;
}

TEST(ByteBufferTest, CreateGivesTheSizeAskedForAndRoundsOnlyLargeCapacities) {
  struct Case {
    size_t size;
    size_t capacity;
  };
  // One byte past the threshold costs a whole 2 MiB more, and 100 MiB + 12345 rounds up to 102
  // MiB, the next multiple of 2 MiB.
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {4096, 4096},
      {ByteBuffer::kMappedFrom - 1, ByteBuffer::kMappedFrom - 1},
      {ByteBuffer::kMappedFrom, ByteBuffer::kMappedFrom},
      {ByteBuffer::kMappedFrom + 1, ByteBuffer::kMappedFrom + 2 * kMiB},
      {100 * kMiB + 12345, 102 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    RefPtr<ByteBuffer> buffer = ByteBuffer::Create(c.size);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->Size(), c.size);
    EXPECT_EQ(buffer->Capacity(), c.capacity);
    if (c.size > 0) {
      // Every byte can be written and read back, the last one too.
      Fill(*buffer, 0, c.size);
      EXPECT_EQ(FirstChanged(*buffer, c.size), c.size);
    }
  }
}

TEST(ByteBufferTest, LargeBuffersStartOnAHugePageBoundary) {
  RefPtr<ByteBuffer> buffer = ByteBuffer::Create(ByteBuffer::kMappedFrom + 1);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer->Data()) % (2 * kMiB), 0u);
}

TEST(ByteBufferTest, GrowingKeepsTheContentAcrossEveryKindOfMove) {
  // Small to small (realloc), small to mapped, mapped to larger mapped
  // (grown in place or moved), and shrinking, which keeps the bytes left.
  struct Step {
    size_t size;
    bool exact;
  };
  const Step steps[] = {
      {1000, false},      {5000, true},          {3 * kMiB, false}, {9 * kMiB, false}, {9 * kMiB + 1, true},
      {40 * kMiB, false}, {40 * kMiB - 7, true}, {64 * kMiB, true}, {100, false},      {12 * kMiB, false},
  };
  RefPtr<ByteBuffer> buffer = ByteBuffer::Create(0);
  ASSERT_TRUE(buffer);
  size_t filled = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.size);
    ASSERT_TRUE(step.exact ? buffer->ResizeExact(step.size) : buffer->Resize(step.size));
    EXPECT_EQ(buffer->Size(), step.size);
    EXPECT_GE(buffer->Capacity(), step.size);
    // Only bytes both sizes share must survive: going from 64 MiB to 100 bytes keeps 100, and the
    // following 12 MiB step still checks just those 100 before filling the rest.
    const size_t kept = std::min(filled, step.size);
    EXPECT_EQ(FirstChanged(*buffer, kept), kept);
    Fill(*buffer, kept, step.size);
    filled = step.size;
  }
}

TEST(ByteBufferTest, ImpossibleSizesFailAndChangeNothing) {
  RefPtr<ByteBuffer> buffer = ByteBuffer::Create(16);
  ASSERT_TRUE(buffer);
  Fill(*buffer, 0, 16);
  // Rounding either of the first two up to 2 MiB would wrap around; the third does not wrap but is
  // far more than can be allocated.
  for (size_t size : {SIZE_MAX, SIZE_MAX - kMiB, size_t{1} << 62}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(buffer->Resize(size));
    EXPECT_FALSE(buffer->ResizeExact(size));
    EXPECT_EQ(buffer->Size(), 16u);
    EXPECT_EQ(FirstChanged(*buffer, 16), 16u);
  }
  EXPECT_FALSE(ByteBuffer::Create(SIZE_MAX));
}

}  // namespace
}  // namespace tarnwick
