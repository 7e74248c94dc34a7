#include "base/arrival.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "protocol/exceptions.h"
#include "tests/support/expect_failure.h"

namespace tarnwick {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kWindow = Arrival::kWindow;

// A recognisable byte for every offset.
uint8_t PatternAt(size_t offset) { return static_cast<uint8_t>(offset * 7 + offset / 4096); }

// Puts the pattern into the next `n` bytes.
void Put(ArrivalFiller& filler, size_t n) {
  uint8_t* space = filler.Space();
  for (size_t i = 0; i < n; ++i) space[i] = PatternAt(filler.Filled() + i);
  filler.Arrived(n);
}

std::chrono::steady_clock::time_point Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(60); }
std::chrono::steady_clock::time_point Past() { return std::chrono::steady_clock::now(); }

// Resident bytes of [from, to) of `bytes`.
size_t ResidentBytes(const ByteBuffer& bytes, size_t from, size_t to) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((to - from + page - 1) / page);
  EXPECT_EQ(0, mincore(const_cast<uint8_t*>(bytes.Data()) + from, to - from, pages.data()));
  size_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) ? page : 0;
  return resident;
}

TEST(ArrivalTest, ReadersGetEveryByteWhateverPiecesItArrivesIn) {
  // The largest size makes the filler run into pages that readers gave
  // back and that were moved ahead of it.
  const size_t sizes[] = {3 * kMiB + 17, 3 * kMiB + 17, 3 * kMiB + 17, 3 * kWindow + 17};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    const size_t kSize = sizes[seed - 1];
    ArrivalFiller filler;
    ByteReader reader(ByteRange(Arrival::CreateBuffer(kSize, 0, nullptr, &filler), 0, kSize));
    ASSERT_TRUE(reader.HasBuffer());
    EXPECT_TRUE(reader.Arriving());
    std::thread filling([&filler, seed] {
      std::mt19937 random(seed);
      while (!filler.Done()) {
        const size_t room = filler.WaitForRoom(Soon());
        Put(filler, std::min<size_t>(room - filler.Filled(), 1 + random() % (size_t{seed} * 70000)));
      }
      filler.Finish();
    });
    std::mt19937 random(size_t{seed} * 31);
    while (reader.Position() < kSize) {
      const size_t n = std::min<size_t>(kSize - reader.Position(), 1 + random() % 100000);
      const size_t at = reader.Position();
      const uint8_t* bytes = reader.Read(n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(PatternAt(at + i), bytes[i]) << at + i;
      reader.GiveBackBefore(at);
    }
    filling.join();
    EXPECT_FALSE(reader.Arriving());
  }
}

TEST(ArrivalTest, TheFillerStaysAWindowAheadOfWhatReadersNeed) {
  const size_t size = 4 * kWindow;
  ArrivalFiller filler;
  ByteReader reader(ByteRange(Arrival::CreateBuffer(size, 8, nullptr, &filler), 0, size));
  EXPECT_EQ(kWindow, filler.WaitForRoom(Soon()));
  Put(filler, kWindow - 8);
  // Held back, it hears so once its deadline has passed, and may look at
  // its source meanwhile.
  EXPECT_EQ(kWindow, filler.WaitForRoom(Past()));
  reader.GiveBackBefore(kWindow / 2);
  EXPECT_EQ(kWindow / 2 + kWindow, filler.WaitForRoom(Soon()));
  // A reader that needs bytes further on lets the filler go further.
  std::thread waiting([&] { reader.WaitFor(3 * kWindow); });
  while (filler.Filled() < 3 * kWindow) Put(filler, filler.WaitForRoom(Soon()) - filler.Filled());
  waiting.join();
  // With no reader left, the rest is to be filled (and dropped) at once.
  reader.Reset();
  EXPECT_EQ(size, filler.WaitForRoom(Soon()));
  // Bytes in memory never wait.
  RefPtr<ByteBuffer> plain = ByteBuffer::Create(100);
  ByteReader in_memory(ByteRange(plain, 10, 90));
  EXPECT_FALSE(in_memory.Arriving());
  EXPECT_EQ(90u, in_memory.WaitFor(1000));
}

TEST(ArrivalTest, GivenBackMemoryMovesAheadOfTheFillerOrLeavesTheProcess) {
  constexpr size_t kKept = ByteBuffer::kReusedAhead;
  const size_t size = 64 * kMiB;
  ArrivalFiller filler;
  ByteReader reader(ByteRange(Arrival::CreateBuffer(size, 0, nullptr, &filler), 0, size));
  std::memset(filler.Space(), 1, 32 * kMiB);
  filler.Arrived(32 * kMiB);
  const ByteBuffer& bytes = *reader.Range().Buffer();
  ASSERT_EQ(32 * kMiB, ResidentBytes(bytes, 0, size));
  // Whole huge pages only, and never past what is in. The last few passed
  // wait for the filler; the rest leave at once.
  reader.GiveBackBefore(20 * kMiB + 5);
  EXPECT_EQ(0u, ResidentBytes(bytes, 0, 20 * kMiB - kKept));
  EXPECT_EQ(12 * kMiB + kKept, ResidentBytes(bytes, 20 * kMiB - kKept, 32 * kMiB));
  // The filler's next turn moves them just past what is in.
  EXPECT_LT(32 * kMiB, filler.WaitForRoom(Soon()));
  EXPECT_EQ(0u, ResidentBytes(bytes, 0, 20 * kMiB));
  EXPECT_EQ(kKept, ResidentBytes(bytes, 32 * kMiB, size));
  // With as much ahead of the filler as it may keep, what is passed next
  // waits, and the rest leaves.
  reader.GiveBackBefore(size);
  EXPECT_LT(32 * kMiB, filler.WaitForRoom(Soon()));
  EXPECT_EQ(0u, ResidentBytes(bytes, 0, 32 * kMiB - kKept));
  EXPECT_EQ(kKept, ResidentBytes(bytes, 32 * kMiB - kKept, 32 * kMiB));
  EXPECT_EQ(kKept, ResidentBytes(bytes, 32 * kMiB, size));
  // The filler writes into the moved pages as into fresh ones.
  const size_t in = filler.Filled();
  for (size_t i = 0; i < size - in; ++i) filler.Space()[i] = PatternAt(in + i);
  filler.Arrived(size - in);
  const uint8_t* tail = reader.At(in, size - in);
  for (size_t i = 0; i < size - in; ++i) ASSERT_EQ(PatternAt(in + i), tail[i]) << in + i;
}

TEST(ArrivalTest, AFailedArrivalIsRaisedToThoseWhoWaitPastIt) {
  ArrivalFiller filler;
  ByteReader reader(ByteRange(Arrival::CreateBuffer(1000, 0, nullptr, &filler), 0, 1000));
  filler.Arrived(400);
  std::thread failing([&] { filler.Fail(std::make_exception_ptr(std::runtime_error("link lost"))); });
  testing::ExpectFailure<std::runtime_error>([&] { reader.At(0, 401); }, "link lost");
  testing::ExpectFailure<std::runtime_error>([&] { reader.ReadToEnd(); }, "link lost");
  failing.join();
  // What did arrive stays readable.
  EXPECT_EQ(400u, reader.WaitFor(400));
  // A filler that goes away unfinished fails its arrival as well.
  ByteReader orphan;
  {
    ArrivalFiller gone;
    orphan = ByteReader(ByteRange(Arrival::CreateBuffer(10, 0, nullptr, &gone), 0, 10));
  }
  EXPECT_THROW(orphan.WaitFor(1), Exception);
}

TEST(ArrivalTest, ACancelEndsTheWaitsOfBothSides) {
  const RefPtr<Cancellation> cancel = MakeRef<Cancellation>();
  ArrivalFiller filler;
  ByteReader reader(ByteRange(Arrival::CreateBuffer(3 * kWindow, 10, cancel, &filler), 0, 3 * kWindow));
  Put(filler, kWindow - 10);
  std::thread reading(
      [&] { testing::ExpectFailure<std::runtime_error>([&] { reader.WaitFor(kWindow + 1); }, "quit"); });
  // Held back with no deadline in sight: only the cancel lets it go.
  std::thread filling([&] {
    testing::ExpectFailure<std::runtime_error>(
        [&] {
          for (;;) filler.WaitForRoom(Soon());
        },
        "quit");
  });
  // Held back until the reader asks for more, then it can only wait for
  // its source: the test's stand-in is to wait for the cancel here.
  cancel->Cancel(std::make_exception_ptr(std::runtime_error("quit")));
  reading.join();
  filling.join();
  // And every later wait raises it at once.
  testing::ExpectFailure<std::runtime_error>([&] { reader.WaitFor(2 * kWindow); }, "quit");
  EXPECT_EQ(kWindow, reader.WaitFor(kWindow)) << "bytes that are in need no wait";
}

// The reader keeps asking for more and the filler keeps waiting for room,
// each waking the other under the arrival's lock, while the cancel runs its
// wakes: it must end both whatever either holds at that moment (or find
// them done).
TEST(ArrivalTest, ACancelEndsBothSidesWhileTheyKeepWakingEachOther) {
  constexpr size_t kPiece = size_t{64} << 10;
  const auto ending_with_the_quit = [](const std::function<void()>& side) {
    try {
      side();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "quit");
    }
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const RefPtr<Cancellation> cancel = MakeRef<Cancellation>();
    ArrivalFiller filler;
    ByteReader reader(ByteRange(Arrival::CreateBuffer(4 * kWindow, 0, cancel, &filler), 0, 4 * kWindow));
    std::thread filling([&] {
      ending_with_the_quit([&] {
        while (!filler.Done()) {
          const size_t allowed = filler.WaitForRoom(Soon());
          if (allowed > filler.Filled()) filler.Arrived(std::min(kPiece, allowed - filler.Filled()));
        }
      });
    });
    std::thread reading([&] {
      ending_with_the_quit([&] {
        for (size_t at = kPiece; at <= reader.Size(); at += kPiece) {
          reader.WaitFor(at);
          reader.GiveBackBefore(at);
        }
      });
    });
    // Spread over the rounds: some cancels come before either side waits.
    for (int spin = 0; spin < round; ++spin) std::this_thread::yield();
    cancel->Cancel(std::make_exception_ptr(std::runtime_error("quit")));
    filling.join();
    reading.join();
  }
}

}  // namespace
}  // namespace tarnwick
