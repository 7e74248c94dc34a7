/*
 * Compresses known data, inflates it through TDecompressionStream from an in-memory source, and
 * checks the output, the end-of-stream flag, the source's position and the failures raised.
 * Whole-stream tests build a source with SourceOf and drain the stream with ReadAll; the seek
 * tests share a fixture whose stream keeps its position from one step to the next, so their steps
 * depend on order. A stream still uses its source when it is destroyed, so the source must outlive
 * it. One test reads memory that fills while it is being inflated, and watches how much of it
 * stays resident.
 */
#include "receiver/decompression_stream.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/exceptions.h"
#include "protocol/memory_stream.h"
#include "tests/receiver/arriving_bytes.h"
#include "tests/receiver/zlib_samples.h"
#include "tests/support/expect_failure.h"

namespace tarnwick {
namespace {

using testing::Compress;
using testing::ExpectFailure;

// The size is cast to int32_t, so `bytes` must stay below 2 GiB. The position is set back to 0 so
// that a stream made on the source starts at the first byte written.
std::unique_ptr<TMemoryStream> SourceOf(const std::string& bytes) {
  auto source = std::make_unique<TMemoryStream>();
  source->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  source->SetPosition(0);
  return source;
}

// Every test runs once per back end built in.
class DecompressionStreamTest : public ::testing::TestWithParam<InflaterKind> {};

// Reads in `piece`-sized reads until a read comes up short.
std::string ReadAll(TDecompressionStream& stream, int32_t piece = 16384) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    int32_t n = stream.Read(buffer.data(), piece);
    // Appended before the length test, so the last short piece is kept. Output that is an exact
    // multiple of `piece` costs one more read, which gives 0: 199000 bytes in pieces of 1000 take
    // 199 full reads and an empty one.
    out.append(buffer.data(), n);
    if (n < piece) return out;
  }
}

TEST_P(DecompressionStreamTest, InflatesWholeStreamWhateverTheReadSize) {
  // Incompressible, so the compressed form needs several 65536-byte refills.
  const std::string data = testing::RandomBytes(200000);
  const std::string compressed = Compress(data);
  ASSERT_GT(compressed.size(), 3u * TCustomZlibStream::InflateInputSize);
  // The sizes go from one call per byte to a buffer larger than the whole output, where ReadAll's
  // first read already comes up short.
  for (int32_t piece : {1, 1000, 16384, 65536, 1 << 20}) {
    SCOPED_TRACE(piece);
    auto source = SourceOf(compressed);
    TDecompressionStream stream(*source, GetParam());
    // The chosen back end makes the first read; zlib reads the final block.
    std::string out(1000, '\0');
    ASSERT_EQ(stream.Read(out.data(), 1000), 1000);
    // Has to be checked before the rest is read, since by the end of the stream the active
    // inflater is zlib whatever was chosen.
    EXPECT_EQ(stream.ActiveInflater(), GetParam());
    EXPECT_EQ(out + ReadAll(stream, piece), data);
    EXPECT_TRUE(stream.StreamEnded());
    EXPECT_EQ(stream.ActiveInflater(), InflaterKind::kZlib);
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(data.size()));
    char byte;
    EXPECT_EQ(stream.Read(&byte, 1), 0);  // nothing after the end
  }
}

TEST_P(DecompressionStreamTest, EmptySourceGivesNothingAndNoFailure) {
  TMemoryStream source;
  TDecompressionStream stream(source, GetParam());
  char buffer[16];
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0);
  // An empty source raises nothing, so this flag is what tells it apart from a complete stream
  // with no output.
  EXPECT_FALSE(stream.StreamEnded());
}

TEST_P(DecompressionStreamTest, NonPositiveCountReadsNothing) {
  auto source = SourceOf(Compress("hello"));
  TDecompressionStream stream(*source, GetParam());
  char buffer[8];
  EXPECT_EQ(stream.Read(buffer, 0), 0);
  // Neither refused count may use up output: the next read asks for 8 bytes and still gets all
  // five of "hello".
  EXPECT_EQ(stream.Read(buffer, -5), 0);
  EXPECT_EQ(stream.Read(buffer, 8), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
}

TEST_P(DecompressionStreamTest, CutStreamReturnsWhatItProducedAndHasNotEnded) {
  const std::string data = testing::SampleText(50000);
  size_t flushed = 0;
  const std::string compressed = Compress(data, 30000, &flushed);
  // Cutting at `flushed` makes the expected output exact: what comes before it inflates to the
  // first 30000 bytes. ReadAll stops there on a short read, as at a real end, and StreamEnded
  // shows the difference.
  auto source = SourceOf(compressed.substr(0, flushed));
  TDecompressionStream stream(*source, GetParam());
  EXPECT_EQ(ReadAll(stream), data.substr(0, 30000));
  EXPECT_FALSE(stream.StreamEnded());
}

TEST_P(DecompressionStreamTest, BytesAfterTheStreamEndAreLeftInTheSource) {
  const std::string data = testing::SampleText(40000);
  const std::string compressed = Compress(data);
  // The one-byte trailer needs its explicit length, since a std::string made from the bare literal
  // would stop at the zero and be empty. The 70000 random bytes are more than one 65536-byte
  // refill can hold.
  for (const std::string& trailer :
       {std::string(), std::string("\0", 1), std::string("trailing garbage"), testing::RandomBytes(70000)}) {
    SCOPED_TRACE(trailer.size());
    auto source = SourceOf(compressed + trailer);
    {
      TDecompressionStream stream(*source, GetParam());
      EXPECT_EQ(ReadAll(stream), data);
      EXPECT_TRUE(stream.StreamEnded());
    }
    // Destroying the stream puts the source right after the compressed bytes.
    EXPECT_EQ(source->Position(), static_cast<int64_t>(compressed.size()));
  }
}

TEST_P(DecompressionStreamTest, DamagedStreamsFailWithError) {
  const std::string data = testing::SampleText(40000);
  size_t flushed = 0;
  const std::string good = Compress(data, 20000, &flushed);
  std::string bad_block = good;
  // A block header starts at its byte's lowest bit: one bit for the final flag, then two for the
  // type. 0x07 sets all three, giving final and type 3. This relies on `flushed` being a byte
  // boundary where a new block begins.
  bad_block[flushed] = 0x07;  // final block of the reserved type
  std::string bad_trailer = good;
  // The last byte belongs to the Adler-32 sum, so all the data inflates correctly and the damage
  // shows at the very end.
  bad_trailer.back() ^= 0x01;
  std::string bad_header = good;
  // The method is the low four bits of the first byte, so 0x79 names method 9.
  bad_header[0] = 0x79;  // not method 8
  struct Case {
    const char* name;
    std::string compressed;
  };
  const Case cases[] = {
      {"bad header", bad_header},
      {"bad block", bad_block},
      {"bad trailer", bad_trailer},
      {"needs a dictionary", Compress(data, 0, nullptr, "table record index")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = SourceOf(c.compressed);
    TDecompressionStream stream(*source, GetParam());
    // The whole stream has to be read, because the bad block comes after 20000 bytes of good
    // output and the bad trailer after all 40000.
    ExpectFailure<EDecompressionError>([&] { ReadAll(stream); }, "Error");
    // Damage is always judged by zlib.
    EXPECT_EQ(stream.ActiveInflater(), InflaterKind::kZlib);
  }
}

TEST_P(DecompressionStreamTest, WriteIsRefused) {
  auto source = SourceOf(Compress("abc"));
  TDecompressionStream stream(*source, GetParam());
  ExpectFailure<EDecompressionError>([&] { stream.Write("x", 1); }, "Invalid stream operation");
}

class DecompressionSeekTest : public ::testing::TestWithParam<InflaterKind> {
 protected:
  DecompressionSeekTest()
      : data_(testing::SampleText(60000)), source_(SourceOf(Compress(data_))), stream_(*source_, GetParam()) {}

  // Cut down to what was really read, so a short read shows up as a shorter string in the
  // comparisons.
  std::string ReadSome(int32_t count) {
    std::string out(count, '\0');
    out.resize(stream_.Read(out.data(), count));
    return out;
  }

  // The order of these members matters: the source is compressed from `data_` and the stream is
  // made on `*source_`. Destruction runs the other way, so the stream goes while its source still
  // exists.
  const std::string data_;
  std::unique_ptr<TMemoryStream> source_;
  TDecompressionStream stream_;
};

TEST_P(DecompressionSeekTest, SkipsForwardFromCurrentOrBeginning) {
  ASSERT_EQ(ReadSome(1000), data_.substr(0, 1000));
  EXPECT_EQ(stream_.Seek(0, SeekOrigin::soCurrent), 1000);
  EXPECT_EQ(stream_.Seek(5000, SeekOrigin::soCurrent), 6000);
  EXPECT_EQ(ReadSome(10), data_.substr(6000, 10));
  // An absolute target ahead of the position is a forward skip: the reads so far end at 6010, so
  // this passes over 13990 bytes.
  EXPECT_EQ(stream_.Seek(20000, SeekOrigin::soBeginning), 20000);
  EXPECT_EQ(ReadSome(10), data_.substr(20000, 10));
}

TEST_P(DecompressionSeekTest, RewindStartsTheOutputOver) {
  ASSERT_EQ(ReadSome(30000), data_.substr(0, 30000));
  EXPECT_EQ(stream_.Seek(0, SeekOrigin::soBeginning), 0);
  EXPECT_EQ(ReadAll(stream_), data_);
  // Also after the stream has ended.
  EXPECT_EQ(stream_.Seek(0, SeekOrigin::soBeginning), 0);
  EXPECT_EQ(ReadAll(stream_), data_);
}

TEST_P(DecompressionSeekTest, RefusesEveryOtherMove) {
  ASSERT_EQ(ReadSome(1000).size(), 1000u);
  struct Case {
    int64_t offset;
    SeekOrigin origin;
  };
  // With 1000 bytes read, an absolute offset has to be beyond 1000 to count as forward. Even 1000
  // itself is refused, though Seek(0, soCurrent) names the same place and is accepted.
  const Case cases[] = {
      {0, SeekOrigin::soEnd},          {-10, SeekOrigin::soEnd},       {-1, SeekOrigin::soCurrent},
      {1000, SeekOrigin::soBeginning}, {999, SeekOrigin::soBeginning}, {-1, SeekOrigin::soBeginning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ExpectFailure<EDecompressionError>([&] { stream_.Seek(c.offset, c.origin); }, "Invalid stream operation");
  }
  // A refused seek must leave the position alone, so reading goes on at 1000.
  EXPECT_EQ(ReadSome(10), data_.substr(1000, 10));
}

TEST_P(DecompressionSeekTest, SkippingPastTheEndFails) {
  // One byte past the 60000 of output. The failure is a read error, not the EDecompressionError
  // that a refused move gives.
  ExpectFailure<EReadError>([&] { stream_.Seek(static_cast<int64_t>(data_.size()) + 1, SeekOrigin::soCurrent); },
                            "Stream read error");
}

TEST_P(DecompressionStreamTest, RewindGoesToTheSourceStartNotWhereItWasMadeAt) {
  const std::string data = testing::SampleText(1000);
  auto source = SourceOf("junk" + Compress(data));
  source->SetPosition(4);
  TDecompressionStream stream(*source, GetParam());
  EXPECT_EQ(ReadAll(stream), data);
  // The seek itself succeeds; the next read fails, because it takes the 'j' of "junk" (0x6A) for
  // the first header byte, whose low four bits are 10 and not method 8.
  stream.Seek(0, SeekOrigin::soBeginning);
  ExpectFailure<EDecompressionError>([&] { ReadAll(stream); }, "Error");
}

TEST_P(DecompressionStreamTest, SourceMovedBetweenReadsIsPutBack) {
  // Random bytes do not shrink, so the input is larger than two 65536-byte refills, and one refill
  // cannot hide the move made after the first read.
  const std::string data = testing::RandomBytes(150000);
  auto source = SourceOf(Compress(data));
  TDecompressionStream stream(*source, GetParam());
  std::string out(100, '\0');
  ASSERT_EQ(stream.Read(out.data(), 100), 100);
  source->SetPosition(0);
  out += ReadAll(stream);
  EXPECT_EQ(out, data);
}

TEST_P(DecompressionStreamTest, InputTakenInStaysAsItWasWhenTheSourceIsOverwritten) {
  // The whole stream fits one refill, so everything after the first read
  // comes from input already taken in, whether copied or used in place.
  const std::string data = testing::SampleText(40000);
  const std::string compressed = Compress(data);
  ASSERT_LT(compressed.size(), static_cast<size_t>(TCustomZlibStream::InflateInputSize));
  auto source = SourceOf(compressed);
  TDecompressionStream stream(*source, GetParam());
  std::string out(100, '\0');
  ASSERT_EQ(stream.Read(out.data(), 100), 100);
  const std::string junk(compressed.size(), 'j');
  // The position is saved and restored around the overwrite, and the junk is as long as the
  // stream, so the source differs in its bytes alone.
  const int64_t at = source->Position();
  source->SetPosition(0);
  source->WriteBuffer(junk.data(), static_cast<int32_t>(junk.size()));
  source->SetPosition(at);
  out += ReadAll(stream);
  EXPECT_EQ(out, data);
  EXPECT_TRUE(stream.StreamEnded());
}

TEST_P(DecompressionStreamTest, BytesAddedToTheSourceAfterReadingBeganAreNotRead) {
  // The memory source is read as it stood at the first read; a rewind looks
  // at it afresh.
  const std::string data = testing::SampleText(40000);
  const std::string compressed = Compress(data);
  const size_t half = compressed.size() / 2;
  auto source = SourceOf(compressed.substr(0, half));
  TDecompressionStream stream(*source, GetParam());
  const std::string first = ReadAll(stream);
  EXPECT_LT(first.size(), data.size());
  // The cut falls at no flush point, so the exact length is not known; what did come out must
  // still be a prefix of the data.
  EXPECT_EQ(first, data.substr(0, first.size()));
  const int64_t at = source->Position();
  source->Seek(0, SeekOrigin::soEnd);
  source->WriteBuffer(compressed.data() + half, static_cast<int32_t>(compressed.size() - half));
  source->SetPosition(at);
  EXPECT_EQ(ReadAll(stream), "");
  EXPECT_FALSE(stream.StreamEnded());
  stream.Seek(0, SeekOrigin::soBeginning);
  EXPECT_EQ(ReadAll(stream), data);
  EXPECT_TRUE(stream.StreamEnded());
}

// The bytes of [data, data + size) that are in memory now.
size_t ResidentBytes(const uint8_t* data, size_t size) {
  // mincore needs a page-aligned start, so the start is rounded down and the length measured from
  // there. With 4096-byte pages, 8192 bytes that begin 16 into a page give a length of 8208 and
  // three entries.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  const uintptr_t length = reinterpret_cast<uintptr_t>(data) + size - start;
  std::vector<unsigned char> in((length + page - 1) / page);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the page-aligned start is computed as an integer.
  if (mincore(reinterpret_cast<void*>(start), length, in.data()) != 0) return size;
  // The lowest bit of each entry says whether the page is resident. Whole pages are counted, so
  // the result can exceed `size`. When mincore fails, `size` is returned instead, which counts
  // everything as resident and makes the caller's limit fail rather than pass unnoticed.
  return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; })) * page;
}

TEST_P(DecompressionStreamTest, ArrivingInputIsGivenBackAsItIsInflated) {
  // Stored noise, so that the compressed bytes are as many as the output.
  const std::string data = testing::RandomBytes(size_t{64} << 20);
  const std::string compressed = testing::Deflate(data, 0);
  testing::ArrivingBytes arriving(compressed, {.seed = 3, .max_piece = size_t{1} << 20});
  const uint8_t* bytes = arriving.Stream().Memory();
  TDecompressionStream stream(arriving.Stream(), GetParam());
  // Called before the first read, so it covers the input from the start.
  stream.GiveBackInput();
  std::string piece(size_t{1} << 20, '\0');
  size_t total = 0, most_resident = 0;
  for (;;) {
    const int32_t n = stream.Read(piece.data(), static_cast<int32_t>(piece.size()));
    // Compared piece by piece, so no second copy of the output builds up. The 64 MiB take 64 full
    // reads and a 65th that gives 0; `total` then equals the data's size, which compare still
    // accepts as a position.
    ASSERT_EQ(piece.compare(0, static_cast<size_t>(n), data, total, static_cast<size_t>(n)), 0) << total;
    total += static_cast<size_t>(n);
    // Sampled after each read, because the peak matters: a final figure would miss input that
    // piled up and was given back late.
    most_resident = std::max(most_resident, ResidentBytes(bytes, compressed.size()));
    if (n < static_cast<int32_t>(piece.size())) break;
    // A slow reader: the bytes would pile up if nothing held them back.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(total, data.size());
  EXPECT_TRUE(stream.StreamEnded());
  // What the filler may run ahead of the reader, what the walk may run ahead
  // of the back end, and pieces not given back yet; far from all 64 MiB.
  EXPECT_LT(most_resident, size_t{40} << 20);
}

// The result becomes part of the test name, so googletest needs it to be unique for each back end
// and made of letters, digits or underscores.
std::string BackEndName(const ::testing::TestParamInfo<InflaterKind>& info) { return InflaterName(info.param); }

INSTANTIATE_TEST_SUITE_P(BackEnds, DecompressionStreamTest, ::testing::ValuesIn(AvailableInflaters()), BackEndName);
INSTANTIATE_TEST_SUITE_P(BackEnds, DecompressionSeekTest, ::testing::ValuesIn(AvailableInflaters()), BackEndName);

}  // namespace
}  // namespace tarnwick
