/*
 * Feeds zlib streams held in variant arrays to UnpackPayload and checks what reaches the output,
 * which exception ends a bad run and what becomes of the array. Compress supplies the streams,
 * ArrayHolding or ArrayOver puts them into a payload, and a recording stream or a real file takes
 * the output. The expectations rest on output being written in pieces of 16384 bytes, with a
 * shorter last piece only when the stream ends well. A payload whose bytes were taken is empty
 * afterwards, while one refused for its size stays whole.
 */
#include "receiver/unpack_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/byte_buffer.h"
#include "protocol/exceptions.h"
#include "protocol/safe_array.h"
#include "protocol/variant.h"
#include "protocol/variant_array.h"
#include "receiver/file_stream.h"
#include "tests/receiver/arriving_bytes.h"
#include "tests/receiver/zlib_samples.h"
#include "tests/support/expect_failure.h"
#include "transport/quit_signal.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::Compress;
using testing::SampleText;

// An array of `base` elements whose storage starts with `bytes` (the last
// element padded with zeros); `rows` > 1 makes it two-dimensional.
Variant ArrayHolding(const std::string& bytes, VarType base = VT_UI1, int32_t rows = 1) {
  // Both divisions round up, so the storage can be longer than `bytes`: 10 bytes as VT_I4 in 2
  // rows make 3 elements, then 2 columns, which is 16 bytes of storage.
  const int32_t element = ArrayElementSize(base);
  const int32_t elements = static_cast<int32_t>((bytes.size() + element - 1) / element);
  const int32_t columns = (elements + rows - 1) / rows;
  // Lower and upper bound, both inclusive and not starting at 0: three rows run from -1 to 1.
  // Without bytes the columns run from 1 to 0, an array with no elements, so there is nothing to
  // lock or copy below.
  const ArrayBound bounds[] = {{1, columns}, {-1, rows - 2}};
  Variant array = MakeArray(std::span(bounds, rows > 1 ? 2 : 1), base);
  if (!bytes.empty()) {
    std::memcpy(LockArray(array), bytes.data(), bytes.size());
    UnlockArray(array);
  }
  return array;
}

// Records every write; takes at most `capacity` bytes in all.
class RecordingStream : public TStream {
 public:
  explicit RecordingStream(size_t capacity = std::numeric_limits<size_t>::max()) : capacity_(capacity) {}

  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    // The size offered is recorded, not the size taken, so a short write still shows as a full
    // piece here while `data` stops at the capacity.
    writes.push_back(count);
    // `data` never grows past the capacity, so the subtraction cannot wrap. With a capacity of
    // 20000, a first write of 16384 is taken whole and a second one gives 3616.
    size_t taken = std::min(static_cast<size_t>(count), capacity_ - data.size());
    data.append(static_cast<const char*>(buffer), taken);
    return static_cast<int32_t>(taken);
  }
  int64_t Seek(int64_t, SeekOrigin) override { return static_cast<int64_t>(data.size()); }

  std::string data;
  std::vector<int32_t> writes;

 private:
  size_t capacity_;
};

int32_t SizeOf(const std::string& bytes) { return static_cast<int32_t>(bytes.size()); }

// Every test runs once per back end built in.
class UnpackPayloadTest : public ::testing::TestWithParam<InflaterKind> {};

TEST_P(UnpackPayloadTest, WritesTheOutputInWholePiecesThenTheRest) {
  // Sizes on both sides of a piece boundary, where an extra empty write or a missing last piece
  // would show.
  for (int32_t size : {0, 1, 16383, 16384, 16385, 3 * 16384, 3 * 16384 + 777}) {
    SCOPED_TRACE(size);
    const std::string data = SampleText(size);
    const std::string compressed = Compress(data);
    Variant payload = ArrayHolding(compressed);
    RecordingStream output;
    UnpackPayload(payload, SizeOf(compressed), output, GetParam(), QuitCancellation());
    EXPECT_EQ(output.data, data);
    // 3 * 16384 + 777 bytes must come as three writes of 16384 and one of 777. For size 0 the list
    // stays empty, so even a write of zero bytes would fail the comparison.
    std::vector<int32_t> pieces(size / 16384, 16384);
    if (size % 16384 != 0) pieces.push_back(size % 16384);
    EXPECT_EQ(output.writes, pieces);
    EXPECT_EQ(payload.Type(), VT_EMPTY);
  }
}

TEST_P(UnpackPayloadTest, ZeroSizeWritesNothingWhateverTheArrayHolds) {
  // The second text would fail to inflate, so success shows that a size of zero ends the work
  // before the contents matter. The payload is cleared all the same.
  for (const std::string& bytes : {std::string(), std::string("not a zlib stream")}) {
    Variant payload = ArrayHolding(bytes);
    RecordingStream output;
    UnpackPayload(payload, 0, output, GetParam(), QuitCancellation());
    EXPECT_TRUE(output.writes.empty());
    EXPECT_EQ(payload.Type(), VT_EMPTY);
  }
}

TEST_P(UnpackPayloadTest, TakesTheBytesFromAnyArrayForm) {
  const std::string data = SampleText(20000);
  const std::string compressed = Compress(data);
  // The two reference cases point at these variants, so they must outlive the loop. Each has its
  // own array, so that one case cannot disturb the other.
  Variant owner = ArrayHolding(compressed);
  Variant owner_value = ArrayHolding(compressed);
  struct Case {
    const char* name;
    // Called inside the loop, because unpacking needs a payload it can change and the table is
    // const.
    std::function<Variant()> payload;
    int32_t size;
  };
  const Case cases[] = {
      {"bytes", [&] { return ArrayHolding(compressed); }, SizeOf(compressed)},
      {"more bytes than counted", [&] { return ArrayHolding(compressed + "garbage"); }, SizeOf(compressed)},
      {"bytes after the stream within the count", [&] { return ArrayHolding(compressed + "garbage"); },
       SizeOf(compressed) + 7},
      {"32-bit elements", [&] { return ArrayHolding(compressed, VT_I4); }, SizeOf(compressed)},
      {"two dimensions", [&] { return ArrayHolding(compressed, VT_UI1, 3); }, SizeOf(compressed)},
      {"reference to an array", [&] { return Variant::ByRef(VT_ARRAY | VT_UI1, owner.Array()); }, SizeOf(compressed)},
      {"reference to a value", [&] { return Variant::ByRef(VT_VARIANT, &owner_value); }, SizeOf(compressed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant payload = c.payload();
    RecordingStream output;
    UnpackPayload(payload, c.size, output, GetParam(), QuitCancellation());
    EXPECT_EQ(output.data, data);
    EXPECT_EQ(payload.Type(), VT_EMPTY);
  }
  // Clearing a reference leaves what it referred to alone.
  EXPECT_TRUE(IsArrayValue(owner));
  EXPECT_TRUE(IsArrayValue(owner_value));
}

// An array of bytes laid over `bytes` from `offset` on, sharing them the way
// a received block's body is shared.
Variant ArrayOver(const RefPtr<ByteBuffer>& bytes, size_t offset, int32_t count) {
  // Bounds are inclusive, so `count` elements run from 0 to count - 1. The range handed over
  // reaches to the end of the buffer, whatever `count` is.
  const ArrayBound bound{0, count - 1};
  return Variant::FromArray(
      SafeArray::CreateOver(VT_UI1, {&bound, 1}, ByteRange(bytes, offset, bytes->Size() - offset)));
}

RefPtr<ByteBuffer> BufferHolding(const std::string& bytes) {
  RefPtr<ByteBuffer> buffer = ByteBuffer::Create(bytes.size());
  std::memcpy(buffer->Data(), bytes.data(), bytes.size());
  return buffer;
}

// Counts the holders of the shared bytes while the output is written, which
// tells whether the unpacking works on those bytes or on a copy of them.
class WatchingStream : public RecordingStream {
 public:
  explicit WatchingStream(const ByteBuffer* watched) : watched_(watched) {}
  int32_t Write(const void* buffer, int32_t count) override {
    // The test keeps one reference itself, so a count of 1 means the unpacking works on a copy,
    // and a higher one that the shared bytes are still held. It has to be sampled during the
    // write, since afterwards the count is 1 either way.
    holders.push_back(watched_->RefCount());
    return RecordingStream::Write(buffer, count);
  }
  std::vector<int> holders;

 private:
  const ByteBuffer* watched_;
};

TEST_P(UnpackPayloadTest, OwnedUnlockedBytesAreTakenOverNotCopied) {
  const std::string data = SampleText(3 * 16384 + 5);
  const std::string compressed = Compress(data);
  const std::string header = "44 bytes of block header and other values...";
  ASSERT_EQ(header.size(), 44u);
  const std::string content = header + compressed + "bytes of the array past the count";
  const RefPtr<ByteBuffer> block_bytes = BufferHolding(content);
  // The array covers everything behind the header, including the text past the compressed bytes,
  // which the size passed to UnpackPayload leaves out.
  const int32_t array_size = SizeOf(content) - SizeOf(header);

  struct Case {
    const char* name;
    bool locked;
    bool by_reference;  // to a value that owns the array
    bool taken_over;    // else copied: while the output is written, we alone hold the bytes
  };
  // An array that is locked, or only referred to, copies them first and lets go.
  const Case cases[] = {
      {"owned array", false, false, true},
      {"locked array", true, false, false},
      {"reference to a value", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant owner = ArrayOver(block_bytes, header.size(), array_size);
    // The lock stays in place during the unpacking, which must still succeed and clear the
    // variant.
    if (c.locked) LockArray(owner);
    Variant reference = Variant::ByRef(VT_VARIANT, &owner);
    // A C++ reference, not a copy: in the first two cases the payload is `owner` itself, so
    // clearing it also drops the array's hold on the shared bytes.
    Variant& payload = c.by_reference ? reference : owner;
    WatchingStream output(block_bytes.get());
    UnpackPayload(payload, SizeOf(compressed), output, GetParam(), QuitCancellation());
    EXPECT_EQ(output.data, data);
    // The 49157 bytes of output make three whole pieces and one of 5 bytes. Without this check,
    // the loop below would pass on an empty list.
    ASSERT_EQ(output.holders.size(), 4u);
    for (int holders : output.holders) EXPECT_EQ(holders > 1, c.taken_over) << holders;
    EXPECT_EQ(payload.Type(), VT_EMPTY);
    if (c.by_reference) {
      // The owner keeps an array with the same contents, but in storage of its own: the count of 1
      // expected below leaves no room for it to share the block's bytes.
      ASSERT_TRUE(IsArrayValue(owner));
      EXPECT_EQ(std::memcmp(owner.Array()->Data(), content.data() + header.size(), array_size), 0);
    }
    // Nobody else holds the bytes now, and they never changed.
    EXPECT_EQ(block_bytes->RefCount(), 1);
    EXPECT_EQ(std::memcmp(block_bytes->Data(), content.data(), content.size()), 0);
  }
}

// Both sizes have to be refused before the array gives up its bytes, because the same payload is
// unpacked again afterwards. A negative size counts as a write error, one beyond the storage as a
// read error.
TEST_P(UnpackPayloadTest, RefusedSizesLeaveTheOwnedArrayWhole) {
  const std::string compressed = Compress(SampleText(1000));
  const struct {
    int32_t size;
    const std::type_info& type;
    const char* message;
  } cases[] = {
      {-1, typeid(EWriteError), "Stream write error"},
      {SizeOf(compressed) + 1, typeid(EReadError), "Stream read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Variant payload = ArrayHolding(compressed);
    RecordingStream output;
    testing::ExpectFailure([&] { UnpackPayload(payload, c.size, output, GetParam(), QuitCancellation()); }, c.type,
                           c.message);
    ASSERT_TRUE(IsArrayValue(payload));
    EXPECT_EQ(payload.Array()->StorageSize(), compressed.size());
    EXPECT_EQ(std::memcmp(payload.Array()->Data(), compressed.data(), compressed.size()), 0);
    // A later unpacking with the right size still finds every byte.
    UnpackPayload(payload, SizeOf(compressed), output, GetParam(), QuitCancellation());
    // This is the stream the refused attempt was given, so exact equality also shows that the
    // attempt wrote nothing.
    EXPECT_EQ(output.data, SampleText(1000));
  }
}

// Gives each test a temporary directory, so that failed unpackings can be checked on a real
// TFileStream rather than on a recording in memory.
class UnpackPayloadFailureTest : public ::testing::TestWithParam<InflaterKind> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "unpack_payload_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Unpacks into a new file and returns what the file holds afterwards.
  std::string UnpackToFile(Variant& payload, int32_t size, const std::type_info& type, const std::string& message) {
    // The cases of a test share this path. One that expects an empty file can follow one that left
    // 49152 bytes, so the new file must replace the old contents completely.
    fs::path path = dir_ / "out.db";
    {
      // The inner block ends the stream's life before the file is read back.
      TFileStream file(path.string(), QuitCancellation());
      try {
        UnpackPayload(payload, size, file, GetParam(), QuitCancellation());
        ADD_FAILURE() << "no failure";
      } catch (const Exception& e) {
        // typeid on the reference gives the dynamic type, so an exception derived from the
        // expected one does not pass.
        EXPECT_EQ(typeid(e), type) << typeid(e).name();
        EXPECT_EQ(e.Message(), message);
      }
      file.Commit();  // published despite the failure, to see what was written
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_P(UnpackPayloadFailureTest, BadPayloadsLeaveNothingOrWholePieces) {
  const std::string data = SampleText(3 * 16384 + 100);
  const std::string good = Compress(data);
  // Compress stores here how many compressed bytes stand for the first 40000 or 32768 bytes of
  // `data`.
  size_t at_40000 = 0, at_32768 = 0;
  // The full flush makes the next block start on a byte boundary, so the byte at at_40000 is the
  // start of a block header and can be damaged without touching the 40000 bytes before it.
  std::string bad_block = Compress(data, 40000, &at_40000);
  const std::string cut_at_40000 = bad_block.substr(0, at_40000);
  bad_block[at_40000] = 0x07;  // final block of the reserved type
  const std::string cut_at_32768 = Compress(data, 32768, &at_32768).substr(0, at_32768);
  std::string bad_trailer = good;
  // The stream ends with the checksum of the output, so all data inflates and only the final
  // comparison fails.
  bad_trailer.back() ^= 0x01;
  std::string bad_header = good;
  // The low four bits name the compression method; this turns 8, deflate, into 9.
  bad_header[0] = 0x79;
  // The stream asks for a preset dictionary, which UnpackPayload has no parameter for.
  const std::string needs_dictionary = Compress(data, 0, nullptr, "index");

  struct Case {
    const char* name;
    Variant payload;
    int32_t size;
    const std::type_info& type;
    const char* message;
    size_t written;  // bytes of `data` the file holds afterwards
  };
  auto bytes = [](const std::string& s) { return ArrayHolding(s); };
  // The sizes written follow from whole pieces. Damage after 40000 bytes leaves two pieces, 32768
  // bytes, and the 7232 bytes begun of the third are not written. With a bad or missing trailer
  // all 49252 bytes inflate, but the last 100 are held back, which leaves 49152. The table is not
  // const because unpacking may clear a payload.
  Case cases[] = {
      {"no array: integer", Variant::FromInt32(5), 4, typeid(EVariantInvalidArgError), "Invalid argument", 0},
      {"no array: empty", Variant(), 4, typeid(EVariantInvalidArgError), "Invalid argument", 0},
      {"negative size", bytes(good), -1, typeid(EWriteError), "Stream write error", 0},
      {"size beyond the bytes", bytes(good), SizeOf(good) + 1, typeid(EReadError), "Stream read error", 0},
      {"size beyond 32-bit elements", ArrayHolding("12345678", VT_I4), 9, typeid(EReadError), "Stream read error", 0},
      {"largest size", bytes(good), std::numeric_limits<int32_t>::max(), typeid(EReadError), "Stream read error", 0},
      {"bad header", bytes(bad_header), SizeOf(bad_header), typeid(EDecompressionError), "Error", 0},
      {"bad block after 40000 bytes", bytes(bad_block), SizeOf(bad_block), typeid(EDecompressionError), "Error", 32768},
      {"bad trailer", bytes(bad_trailer), SizeOf(bad_trailer), typeid(EDecompressionError), "Error", 49152},
      {"needs a dictionary", bytes(needs_dictionary), SizeOf(needs_dictionary), typeid(EDecompressionError), "Error",
       0},
      {"cut inside the header", bytes(good), 1, typeid(EDecompressionError), "Error", 0},
      {"cut after 40000 bytes", bytes(cut_at_40000), SizeOf(cut_at_40000), typeid(EDecompressionError), "Error", 32768},
      {"cut after exactly two pieces", bytes(cut_at_32768), SizeOf(cut_at_32768), typeid(EDecompressionError), "Error",
       32768},
      {"cut before the trailer", bytes(good), SizeOf(good) - 4, typeid(EDecompressionError), "Error", 49152},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Noted beforehand, because the call below may clear the payload.
    const bool was_array = IsArrayValue(c.payload);
    EXPECT_EQ(UnpackToFile(c.payload, c.size, c.type, c.message), data.substr(0, c.written));
    // An array is left unlocked, whether or not its bytes were taken.
    if (IsArrayValue(c.payload)) {
      EXPECT_EQ(c.payload.Array()->LockCount(), 0);
    } else if (was_array) {
      EXPECT_EQ(c.payload.Type(), VT_EMPTY);
    }
  }
}

TEST_P(UnpackPayloadTest, OutputThatTakesLessThanGivenFails) {
  const std::string data = SampleText(size_t{3} * 16384);
  const std::string compressed = Compress(data);
  Variant payload = ArrayHolding(compressed);
  // Room for the first piece and 3616 bytes of the second.
  RecordingStream output(20000);
  try {
    UnpackPayload(payload, SizeOf(compressed), output, GetParam(), QuitCancellation());
    ADD_FAILURE() << "no failure";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), "Stream write error");
  }
  EXPECT_EQ(output.data, data.substr(0, 20000));
  // The third piece is never offered once the second was taken short.
  EXPECT_EQ(output.writes, (std::vector<int32_t>{16384, 16384}));
}

TEST_P(UnpackPayloadTest, ArraysStillArrivingUnpackAsZlibUnpacksThemInMemory) {
  // A large reply's array is handed out while its bytes still arrive. The
  // result is zlib's on the bytes in memory: the same pieces written, the
  // same failure.
  const std::string data = SampleText(5 * 16384 + 321);
  const std::string good = Compress(data);
  size_t at_40000 = 0;
  std::string bad_block = Compress(data, 40000, &at_40000);
  const std::string cut_at_40000 = bad_block.substr(0, at_40000);
  bad_block[at_40000] = 0x07;
  std::string bad_trailer = good;
  bad_trailer.back() ^= 0x01;
  // Exactly four pieces, so no shorter piece follows at the end.
  const std::string exact = Compress(SampleText(size_t{4} * 16384));
  const std::string needs_dictionary = Compress(data, 0, nullptr, "index");
  struct Case {
    const char* name;
    std::string bytes;
    int32_t size;
  };
  const Case cases[] = {
      {"whole", good, SizeOf(good)},
      {"output of whole pieces", exact, SizeOf(exact)},
      {"more bytes than counted", good + "garbage", SizeOf(good)},
      {"bytes after the stream within the count", good + "garbage", SizeOf(good) + 7},
      {"counted short of the stream", good, SizeOf(good) - 9},
      {"cut after 40000 bytes", cut_at_40000, SizeOf(cut_at_40000)},
      {"bad block after 40000 bytes", bad_block, SizeOf(bad_block)},
      {"bad trailer", bad_trailer, SizeOf(bad_trailer)},
      {"needs a dictionary", needs_dictionary, SizeOf(needs_dictionary)},
  };
  // Puts the way a run ended into one string, success or exception type and message, so that two
  // runs compare with a single check. What was written before a failure stays in `output`.
  auto unpack = [](Variant& payload, int32_t size, InflaterKind kind, RecordingStream& output) {
    try {
      UnpackPayload(payload, size, output, kind, QuitCancellation());
      return std::string("done");
    } catch (const Exception& e) {
      return std::string(typeid(e).name()) + " " + e.Message();
    }
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      Variant in_memory = ArrayHolding(c.bytes);
      RecordingStream expected;
      // The yardstick is zlib for every back end, not the back end under test.
      const std::string expected_end = unpack(in_memory, c.size, InflaterKind::kZlib, expected);

      // Seeds 1, 2 and 3 set the largest piece to 16, 256 and 4096 bytes.
      testing::ArrivingBytes arriving(c.bytes, {.seed = seed, .max_piece = size_t{1} << (4 * seed)});
      const ArrayBound bound{0, SizeOf(c.bytes) - 1};
      // The array has its full bounds from the start, though its bytes may not all be in yet.
      Variant payload = Variant::FromArray(SafeArray::CreateOver(VT_UI1, {&bound, 1}, arriving.Stream().Range()));
      RecordingStream output;
      EXPECT_EQ(unpack(payload, c.size, GetParam(), output), expected_end);
      EXPECT_EQ(output.writes, expected.writes);
      EXPECT_EQ(output.data, expected.data);
      // None of the sizes goes beyond the bytes, so the payload is taken and cleared even in the
      // cases that fail.
      EXPECT_EQ(payload.Type(), VT_EMPTY);
    }
  }
}

TEST_P(UnpackPayloadTest, WriteFailureComesBeforeTheDamageThatFollowsIt) {
  // A failed write ends the unpacking before the damage right after it is
  // met, so the write failure is the one reported.
  const std::string data = SampleText(3 * 16384 + 100);
  size_t at_40000 = 0;
  std::string bad_block = Compress(data, 40000, &at_40000);
  bad_block[at_40000] = 0x07;  // final block of the reserved type, inside the third piece
  struct Case {
    const char* name;
    size_t capacity;
    bool write_fails;  // else the damage is reported
    std::vector<int32_t> writes;
  };
  // The damage lies in the third piece, so at most two writes are possible. Room for 1 << 20 bytes
  // takes both whole, and then the damage is what ends the run.
  const Case cases[] = {
      {"second write short", 20000, true, {16384, 16384}},
      {"first write short", 100, true, {16384}},
      {"writes whole", 1 << 20, false, {16384, 16384}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant payload = ArrayHolding(bad_block);
    RecordingStream output(c.capacity);
    try {
      UnpackPayload(payload, SizeOf(bad_block), output, GetParam(), QuitCancellation());
      ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
      EXPECT_EQ(typeid(e), c.write_fails ? typeid(EWriteError) : typeid(EDecompressionError));
    }
    EXPECT_EQ(output.writes, c.writes);
    // A short write keeps as many bytes as there was room for, 20000 or 100; otherwise the two
    // whole pieces are there.
    EXPECT_EQ(output.data, data.substr(0, std::min<size_t>(c.capacity, 32768)));
  }
}

// GoogleTest puts this into the test names, so the names must be unique and hold only letters,
// digits and underscores.
std::string BackEndName(const ::testing::TestParamInfo<InflaterKind>& info) { return InflaterName(info.param); }

// Parameterized tests run only for fixtures instantiated by name, so each of the two needs its own
// line.
INSTANTIATE_TEST_SUITE_P(BackEnds, UnpackPayloadTest, ::testing::ValuesIn(AvailableInflaters()), BackEndName);
INSTANTIATE_TEST_SUITE_P(BackEnds, UnpackPayloadFailureTest, ::testing::ValuesIn(AvailableInflaters()), BackEndName);

}  // namespace
}  // namespace tarnwick
