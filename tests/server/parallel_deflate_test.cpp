/*
 * Checks that a parallel compressor yields one ordinary zlib stream whatever its thread count,
 * stays close to the size of a serial pass, and lets failures out to the caller. Mixed builds
 * repeatable input, From hands it over piece by piece, and Inflate decodes the result with zlib's
 * own uncompress. The last test provokes an output limit, a cancellation and a throwing source.
 */
#include "server/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/socket_server.h"
#include "tests/support/expect_failure.h"

namespace tarnwick {
namespace {

// Text with long-range repeats (so the dictionary across blocks matters)
// and stretches of noise.
std::string Mixed(size_t size) {
  // The fixed seed gives the same bytes on every run, and a smaller size yields a prefix of a
  // larger one.
  std::mt19937 random(3);
  std::string data;
  while (data.size() < size) {
    if (random() % 4 == 0) {
      for (int i = 0; i < 5000; ++i) data += static_cast<char>(random());
    } else {
      data += "row " + std::to_string(random() % 1000) + " of the table, repeated over and over\n";
    }
  }
  data.resize(size);
  return data;
}

// The source keeps a reference, so `data` must outlive it. Copies share one position, so each
// compression needs a fresh source; at the end it returns 0.
ParallelDeflate::Source From(const std::string& data) {
  auto at = std::make_shared<size_t>(0);
  return [&data, at](uint8_t* into, size_t count) {
    const size_t n = std::min(count, data.size() - *at);
    std::copy_n(data.data() + *at, n, into);
    *at += n;
    return n;
  };
}

// The spare byte exposes a stream that is too long: one extra byte gives a longer string, more
// makes uncompress fail.
std::string Inflate(const RefPtr<ByteBuffer>& stream, size_t expected) {
  std::string out(expected + 1, '\0');
  uLongf length = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, stream->Data(), stream->Size()) != Z_OK)
    return "<not one zlib stream>";
  out.resize(length);
  return out;
}

TEST(ParallelDeflateTest, OneOrdinaryStreamTheSameForAnyNumberOfThreads) {
  const size_t block = ParallelDeflate::kBlockBytes;
  const size_t sizes[] = {0, 1, ParallelDeflate::kDictionaryBytes - 1, block, block + 1, 5 * block + 12345};
  for (size_t size : sizes) {
    const std::string data = Mixed(size);
    for (int level : {0, 1, 6, 9}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes at level " << level);
      RefPtr<ByteBuffer> one = ParallelDeflate(level, 1, SIZE_MAX, nullptr).Compress(From(data));
      EXPECT_TRUE(Inflate(one, size) == data);
      // The header zlib itself would write for the level.
      EXPECT_EQ((one->Data()[0] << 8 | one->Data()[1]) % 31, 0);
      for (int threads : {2, 3, 8}) {
        RefPtr<ByteBuffer> more = ParallelDeflate(level, threads, SIZE_MAX, nullptr).Compress(From(data));
        // Sizes must match first, or memcmp could read past the shorter stream.
        ASSERT_EQ(more->Size(), one->Size()) << threads << " threads";
        EXPECT_EQ(std::memcmp(more->Data(), one->Data(), one->Size()), 0) << threads << " threads";
      }
    }
  }
}

TEST(ParallelDeflateTest, PrimingWithThePreviousBlockKeepsTheRatio) {
  // The same 100 KiB over and over: each block finds its bytes in the
  // dictionary it was primed with.
  std::string piece = Mixed(100 << 10);
  std::string data;
  while (data.size() < 4 * ParallelDeflate::kBlockBytes) data += piece;
  RefPtr<ByteBuffer> stream = ParallelDeflate(6, 2, SIZE_MAX, nullptr).Compress(From(data));
  EXPECT_TRUE(Inflate(stream, data.size()) == data);
  // Goes in as the buffer's capacity; compress2 replaces it with the serial stream's real size.
  uLongf bound = compressBound(data.size());
  std::string serial(bound, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(serial.data()), &bound, reinterpret_cast<const Bytef*>(data.data()),
                      data.size(), 6),
            Z_OK);
  // Allows a tenth plus 1024 bytes over serial: for 200000 bytes, the stream must stay below
  // 221024.
  EXPECT_LT(stream->Size(), bound + bound / 10 + 1024) << "blocks compressed as if alone";
}

TEST(ParallelDeflateTest, FailuresEndTheCompression) {
  const std::string data = Mixed(3 * ParallelDeflate::kBlockBytes);
  testing::ExpectFailure<EOutputTooLarge>([&] { ParallelDeflate(6, 2, 1000, nullptr).Compress(From(data)); },
                                          "The database file is too large to serve");
  const RefPtr<Cancellation> cancel = MakeRef<Cancellation>();
  // Cancelled before Compress is even called, so no timing is involved.
  StopServing(*cancel);
  testing::ExpectFailure<Exception>([&] { ParallelDeflate(6, 2, SIZE_MAX, cancel).Compress(From(data)); },
                                    "The server is stopping");
  int calls = 0;
  // The first call reports a full block, so the error strikes with compression already under way.
  const auto failing = [&](uint8_t*, size_t) -> size_t {
    if (++calls == 2) throw Exception("The database file cannot be read: Input/output error");
    return ParallelDeflate::kBlockBytes;
  };
  testing::ExpectFailure<Exception>([&] { ParallelDeflate(6, 2, SIZE_MAX, nullptr).Compress(failing); },
                                    "The database file cannot be read: Input/output error");
}

}  // namespace
}  // namespace tarnwick
