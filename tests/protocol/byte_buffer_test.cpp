#include "protocol/byte_buffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/expect_failure.h"

namespace tarnwick {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A recognisable byte for every offset.
uint8_t PatternAt(size_t offset) { return static_cast<uint8_t>(offset * 7 + offset / 4096); }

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
  for (size_t size : {SIZE_MAX, SIZE_MAX - kMiB, size_t{1} << 62}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(buffer->Resize(size));
    EXPECT_FALSE(buffer->ResizeExact(size));
    EXPECT_EQ(buffer->Size(), 16u);
    EXPECT_EQ(FirstChanged(*buffer, 16), 16u);
  }
  EXPECT_FALSE(ByteBuffer::Create(SIZE_MAX));
}

// ---- bytes still arriving ----

// Resident pages of buffer.Data()[from, to).
size_t ResidentBytes(const ByteBuffer& buffer, size_t from, size_t to) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((to - from + page - 1) / page);
  EXPECT_EQ(0, mincore(const_cast<uint8_t*>(buffer.Data()) + from, to - from, pages.data()));
  size_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) ? page : 0;
  return resident;
}

TEST(ByteBufferArrivalTest, ReadersGetEveryByteWhateverPiecesItArrivesIn) {
  constexpr size_t kSize = 3 * kMiB + 17;
  for (size_t seed = 1; seed <= 4; ++seed) {
    RefPtr<ByteBuffer> bytes = ByteBuffer::CreateArriving(kSize, 0);
    ASSERT_TRUE(bytes);
    std::thread filler([bytes, seed] {
      std::mt19937 random(static_cast<unsigned>(seed));
      size_t in = 0;
      while (in < kSize) {
        const size_t room = bytes->WaitForRoom();
        const size_t end = std::min(room, in + 1 + random() % (seed * 70000));
        Fill(*bytes, in, end);
        bytes->Arrived(end);
        in = end;
      }
    });
    std::mt19937 random(static_cast<unsigned>(seed * 31));
    size_t read = 0;
    while (read < kSize) {
      const size_t want = std::min(kSize, read + 1 + random() % 100000);
      ASSERT_GE(bytes->WaitFor(want), want);
      for (size_t i = read; i < want; ++i) ASSERT_EQ(PatternAt(i), bytes->Data()[i]) << i;
      read = want;
    }
    filler.join();
    EXPECT_TRUE(bytes->Complete());
  }
}

TEST(ByteBufferArrivalTest, TheFillerStaysAWindowAheadOfWhatReadersNeed) {
  const size_t window = ByteBuffer::kArrivalWindow;
  const size_t size = 4 * window;
  RefPtr<ByteBuffer> bytes = ByteBuffer::CreateArriving(size, 8);
  RefPtr<ByteBuffer> reader = bytes;  // someone besides the filler holds it
  EXPECT_EQ(window, bytes->WaitForRoom());
  bytes->Arrived(window);
  bytes->GiveBack(window / 2);
  EXPECT_EQ(window / 2 + window, bytes->WaitForRoom());
  // A reader that needs bytes further on lets the filler go further.
  std::thread waiting([&] { bytes->WaitFor(3 * window); });
  size_t room = bytes->WaitForRoom();
  while (room < 4 * window) {
    bytes->Arrived(room);
    room = bytes->WaitForRoom();
  }
  bytes->Arrived(size);
  waiting.join();
  // With nobody else holding the bytes, they are to be filled and dropped.
  reader.reset();
  EXPECT_EQ(size, bytes->WaitForRoom());
  RefPtr<ByteBuffer> plain = ByteBuffer::Create(100);
  EXPECT_FALSE(plain->Arriving());
  EXPECT_TRUE(plain->Complete());
  EXPECT_EQ(100u, plain->WaitFor(1000));
}

TEST(ByteBufferArrivalTest, GivenBackMemoryLeavesTheProcess) {
  const size_t size = 64 * kMiB;
  RefPtr<ByteBuffer> bytes = ByteBuffer::CreateArriving(size, 0);
  // A second holder, as the reader of a transfer would be.
  RefPtr<ByteBuffer> reader = bytes;  // NOLINT(performance-unnecessary-copy-initialization)
  std::memset(bytes->Data(), 1, 32 * kMiB);
  bytes->Arrived(32 * kMiB);
  ASSERT_EQ(32 * kMiB, ResidentBytes(*bytes, 0, 32 * kMiB));
  // Only whole huge pages go back; the one the reader is in stays.
  bytes->GiveBack(20 * kMiB + 5);
  EXPECT_EQ(0u, ResidentBytes(*bytes, 0, 20 * kMiB));
  EXPECT_EQ(12 * kMiB, ResidentBytes(*bytes, 20 * kMiB, 32 * kMiB));
  // Never past what is in.
  bytes->GiveBack(size);
  EXPECT_EQ(0u, ResidentBytes(*bytes, 0, 32 * kMiB));
  EXPECT_EQ(32 * kMiB, bytes->WaitFor(32 * kMiB));
}

TEST(ByteBufferArrivalTest, AFailedArrivalIsRaisedToThoseWhoWaitPastIt) {
  RefPtr<ByteBuffer> bytes = ByteBuffer::CreateArriving(1000, 0);
  bytes->Arrived(400);
  std::thread failing([&] { bytes->Fail(std::make_exception_ptr(std::runtime_error("link lost"))); });
  testing::ExpectFailure<std::runtime_error>([&] { bytes->WaitFor(401); }, "link lost");
  failing.join();
  // What did arrive stays readable.
  EXPECT_EQ(400u, bytes->WaitFor(400));
  // The filler is stopped too.
  testing::ExpectFailure<std::runtime_error>([&] { bytes->WaitForRoom(); }, "link lost");
}

TEST(ByteBufferArrivalDeathTest, AnInterruptEndsEveryWaitForArrivingBytes) {
  // The interruption is for good, so it runs in a process of its own.
  EXPECT_EXIT(
      {
        RefPtr<ByteBuffer> bytes = ByteBuffer::CreateArriving(1000, 10);
        std::thread quitting(
            [] { ByteBuffer::InterruptArrivals(std::make_exception_ptr(std::runtime_error("quit"))); });
        std::string what;
        try {
          bytes->WaitFor(500);
        } catch (const std::runtime_error& e) {
          what = e.what();
        }
        quitting.join();
        const bool later_too = [&] {
          try {
            ByteBuffer::CreateArriving(10, 0)->WaitFor(5);
          } catch (const std::runtime_error&) {
            return true;
          }
          return false;
        }();
        std::exit(what == "quit" && later_too && bytes->WaitFor(10) == 10 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick
