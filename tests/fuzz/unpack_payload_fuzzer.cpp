// Unpacks arbitrary payloads and holds the output against zlib itself.
//
// Input layout: byte 0 chooses the payload's shape and where the output
// goes, bytes 1..4 feed the byte count, the rest are the array's bytes.
//   bits 0-2: 0-3 a VT_ARRAY|VT_UI1 of the bytes; 4 a VT_ARRAY|VT_I4 over
//             the bytes (zero-padded); 5 a reference to a byte array;
//             6 a VT_I4; 7 VT_EMPTY (or, with bit 7 set, VT_BSTR)
//   bits 3-4: the byte count is 0 the array's data size; 1 bytes 1..4 as
//             they are; 2 the data size less byte 1 mod 64; 3 the data size
//             plus 1 + byte 1 mod 16
//   bit 5:    output to a file instead of memory
//   bit 6:    the array's bytes arrive from another thread while they are
//             unpacked (arrays of kinds 0-4), in pieces byte 1 sets; the
//             result must be that of zlib on the bytes in memory exactly

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "protocol/memory_stream.h"
#include "protocol/safe_array.h"
#include "protocol/variant.h"
#include "protocol/variant_array.h"
#include "receiver/file_stream.h"
#include "receiver/unpack_payload.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/receiver/arriving_bytes.h"
#include "transport/quit_signal.h"

namespace tarnwick::fuzz {
namespace {

constexpr size_t kHeader = 5;
std::string output_path;

enum class Ending { kEnded, kDamaged, kCutOff };

// What zlib makes of the bytes on its own: the output up to the end of the
// stream, or up to where it failed or ran out of input.
Ending ReferenceInflate(const uint8_t* bytes, size_t size, Bytes* produced) {
  z_stream z{};
  FUZZ_CHECK(inflateInit(&z) == Z_OK);
  z.next_in = const_cast<Bytef*>(bytes);
  z.avail_in = static_cast<uInt>(size);
  Ending ending = Ending::kCutOff;
  uint8_t piece[65536];
  for (;;) {
    z.next_out = piece;
    z.avail_out = sizeof piece;
    int result = inflate(&z, Z_NO_FLUSH);
    produced->insert(produced->end(), piece, piece + (sizeof piece - z.avail_out));
    if (result == Z_STREAM_END) {
      ending = Ending::kEnded;
      break;
    }
    if (result < 0 && result != Z_BUF_ERROR) {
      ending = Ending::kDamaged;
      break;
    }
    if (result == Z_NEED_DICT) {
      ending = Ending::kDamaged;
      break;
    }
    // No progress possible: the input ran out before the end.
    if (result == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  return ending;
}

Bytes ReadAll(TStream& stream) {
  stream.Seek(0, SeekOrigin::soBeginning);
  Bytes all;
  uint8_t piece[16384];
  for (int32_t n; (n = stream.Read(piece, sizeof piece)) > 0;) all.insert(all.end(), piece, piece + n);
  return all;
}

// The output file is never read back through its stream: it is published,
// even after a failure, and read from disk.
Bytes ReadBack(TStream& output, bool to_file) {
  if (!to_file) return ReadAll(output);
  static_cast<TFileStream&>(output).Commit();
  std::ifstream in(output_path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The array that carries the bytes, or a value that is none. With
// `arriving`, the array lies over bytes that arrive from a filler there.
Variant MakePayload(int kind, bool text, const Bytes& bytes, Bytes* storage,
                    std::unique_ptr<testing::ArrivingBytes>* arriving = nullptr, uint8_t pieces = 0) {
  if (kind == 6) return Variant::FromInt32(7);
  if (kind == 7) return text ? Variant::FromUtf16(u"not an array") : Variant();
  VarType base = kind == 4 ? VT_I4 : VT_UI1;
  size_t width = kind == 4 ? 4 : 1;
  size_t count = (bytes.size() + width - 1) / width;
  *storage = bytes;
  storage->resize(count * width, 0);
  ArrayBound bound{0, static_cast<int32_t>(count) - 1};
  if (arriving) {
    const testing::Arrival arrival{.seed = pieces, .max_piece = size_t{1} + size_t{pieces & 0x3Fu} * (pieces & 0x3Fu)};
    *arriving = std::make_unique<testing::ArrivingBytes>(std::string(storage->begin(), storage->end()), arrival);
    return Variant::FromArray(SafeArray::CreateOver(base, {&bound, 1}, (*arriving)->Stream().Range()));
  }
  Variant array = MakeArray({&bound, 1}, base);
  if (!storage->empty()) {
    std::memcpy(LockArray(array), storage->data(), storage->size());
    UnlockArray(array);
  }
  return array;
}

// Unpacks into memory, or into the file: what it raised, and what it wrote.
std::pair<Outcome, Bytes> Unpack(Variant& payload, int32_t payload_size, bool to_file, InflaterKind kind) {
  std::unique_ptr<TStream> output;
  if (to_file) {
    output = std::make_unique<TFileStream>(output_path, QuitCancellation());
  } else {
    output = std::make_unique<TMemoryStream>();
  }
  Outcome outcome = Guard([&] { UnpackPayload(payload, payload_size, *output, kind, QuitCancellation()); });
  return {outcome, ReadBack(*output, to_file)};
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/tarnwick-unpack-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) tarnwick::fuzz::Fail("no temporary file", __FILE__, __LINE__, pattern);
  close(fd);
  tarnwick::fuzz::output_path = pattern;
  std::atexit([] { unlink(tarnwick::fuzz::output_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  if (size < kHeader) return 0;
  const uint8_t mode = data[0];
  const int kind = mode & 7;
  const int size_mode = (mode >> 3) & 3;
  const bool to_file = (mode & 0x20) != 0;
  const bool arrives = (mode & 0x40) != 0 && kind <= 4;
  const Bytes bytes(data + kHeader, data + size);

  Bytes storage;
  std::unique_ptr<testing::ArrivingBytes> arriving;
  Variant owner = MakePayload(kind, (mode & 0x80) != 0, bytes, &storage, arrives ? &arriving : nullptr, data[1]);
  // A reference leaves the array with its owner.
  Variant payload = kind == 5 ? Variant::ByRef(VT_ARRAY | VT_UI1, owner.Array()) : owner;
  const bool is_array = kind <= 5;

  const auto data_size = static_cast<int64_t>(storage.size());
  int64_t wanted = data_size;
  if (size_mode == 1) wanted = LoadInt32(data + 1);
  if (size_mode == 2) wanted = data_size - data[1] % 64;
  if (size_mode == 3) wanted = data_size + 1 + data[1] % 16;
  const auto payload_size = static_cast<int32_t>(wanted < 0 && size_mode != 1 ? 0 : wanted);

  const auto [outcome, written] = Unpack(payload, payload_size, to_file, DefaultInflater());
  if (arrives) {
    // Arriving or not, every back end ends as zlib does in memory, down to
    // the pieces written before a failure.
    Bytes unused;
    Variant in_memory = MakePayload(kind, false, bytes, &unused);
    const auto [expected, expected_written] = Unpack(in_memory, payload_size, to_file, InflaterKind::kZlib);
    FUZZ_CHECK(outcome.threw == expected.threw && outcome.message == expected.message);
    FUZZ_CHECK(written == expected_written);
  }

  if (!is_array) {
    FUZZ_CHECK(outcome.Failed(typeid(EVariantInvalidArgError), "Invalid argument"));
    FUZZ_CHECK(written.empty());
    return 0;
  }
  if (payload_size < 0) {
    FUZZ_CHECK(outcome.Failed(typeid(EWriteError), "Stream write error"));
    FUZZ_CHECK(written.empty());
    return 0;
  }
  if (payload_size > data_size) {
    // Never read past the array: the documented answer is a read failure.
    FUZZ_CHECK(outcome.Failed(typeid(EReadError), "Stream read error"));
    FUZZ_CHECK(written.empty());
    return 0;
  }
  // Once the bytes are copied the value is released; an array it only
  // referred to stays with its owner.
  FUZZ_CHECK(payload.Type() == VT_EMPTY);
  if (kind == 5) FUZZ_CHECK(owner.Type() == (VT_ARRAY | VT_UI1));
  if (payload_size == 0) {
    FUZZ_CHECK_MSG(!outcome.threw, outcome.message);
    FUZZ_CHECK(written.empty());
    return 0;
  }

  Bytes produced;
  Ending ending = ReferenceInflate(storage.data(), static_cast<size_t>(payload_size), &produced);
  if (ending == Ending::kEnded) {
    FUZZ_CHECK_MSG(!outcome.threw, outcome.message);
    FUZZ_CHECK(written == produced);
    return 0;
  }
  // Damaged or cut off: only whole pieces, all of them output that zlib
  // also made before it stopped. How far before depends on the back end
  // (one may notice the damage sooner, or in the call that filled a piece).
  FUZZ_CHECK(outcome.Failed(typeid(EDecompressionError), "Error"));
  FUZZ_CHECK(written.size() % OutputChunkSize == 0);
  FUZZ_CHECK(written.size() <= produced.size());
  FUZZ_CHECK(std::equal(written.begin(), written.end(), produced.begin()));
  return 0;
}
