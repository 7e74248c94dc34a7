#include "receiver/inflater_self_test.h"

#include <zlib.h>

#include <exception>

#include "receiver/zlib_stream_scan.h"

namespace tarnwick {

namespace {

// Inflates data[0, size) to its end into `output`; false when the inflater
// fails or stops short.
bool InflateAll(Inflater& inflater, const uint8_t* data, size_t size, std::vector<uint8_t>& output) {
  InflateBuffers io;
  io.next_in = data;
  io.avail_in = static_cast<uint32_t>(size);
  uint8_t piece[16384];
  for (;;) {
    io.next_out = piece;
    io.avail_out = sizeof piece;
    const Inflater::Status status = inflater.Inflate(io);
    const size_t made = sizeof piece - io.avail_out;
    output.insert(output.end(), piece, piece + made);
    if (status == Inflater::Status::kStreamEnd) return true;
    if (status == Inflater::Status::kFailed || (made == 0 && io.avail_in == 0)) return false;
  }
}

// Text of words, longer than a window, so that the walk's loop for output
// past the first window has its part too.
std::vector<uint8_t> OrdinaryStream() {
  static const char* const kWords[] = {"table ", "row ", "page ", "index ", "key ", "value ", "\n", "0", "1"};
  std::string text;
  uint32_t seed = 12345;
  while (text.size() < 65536) {
    seed = seed * 1103515245 + 12345;
    text += kWords[(seed >> 16) % 9];
  }
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<uint8_t> bytes(size);
  if (compress(bytes.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())) !=
      Z_OK) {
    return {};
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::vector<SelfTestStream> SelfTestStreams() {
  // Literals 0-255 of 9 bits, 256-257 of 5 and 258-285 of 7, which leaves
  // a quarter of the code free; then "abcabc" in literals only.
  std::vector<uint8_t> incomplete = {0x78, 0x9c, 0xed, 0xfd, 0xdb, 0x92, 0x24, 0x49, 0x92, 0x2c, 0xcb};
  incomplete.insert(incomplete.end(), 128, 0x66);
  incomplete.insert(incomplete.end(),
                    {0xaa, 0xba, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb,
                     0xbb, 0x8b, 0xa8, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
                     0xaa, 0xaa, 0x7a, 0xf4, 0xe4, 0xd9, 0xa3, 0x27, 0xcf, 0x00, 0x08, 0x0c, 0x02, 0x4d});
  // A complete literal/length code and a distance code of one one-bit
  // code: "abcabc", then 6 bytes from 1 back.
  std::vector<uint8_t> lone = {0x78, 0x9c, 0xed, 0xe0, 0xdb, 0x92, 0x24, 0x49, 0x92, 0x2c, 0xcb};
  lone.insert(lone.end(), 128, 0x66);
  lone.insert(lone.end(), {0xaa, 0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99,
                           0x99, 0x61, 0xc3, 0x46, 0x8d, 0x1b, 0x36, 0x6a, 0x8c, 0x01, 0x1d, 0xf9, 0x04, 0x9f});
  // The rest are single blocks of the fixed code.
  return {
      {"an incomplete code used only in its present part", std::move(incomplete), false},
      {"a lone one-bit distance code", std::move(lone), true},
      // "z", then length 284 with extra bits 31, from 1 back.
      {"length 284 with all extra bits", {0x78, 0x9c, 0xab, 0x1a, 0xf9, 0x00, 0x00, 0xb2, 0x81, 0x7b, 0x6f}, false},
      // The same with extra bits 30: 257.
      {"length 284 with extra bits 30", {0x78, 0x9c, 0xab, 0x1a, 0xf1, 0x00, 0x00, 0x37, 0x12, 0x7a, 0xf5}, true},
      // "abc", then 3 bytes from 4 back.
      {"a distance one past the start",
       {0x78, 0x9c, 0x4b, 0x4c, 0x4a, 0x06, 0x62, 0x00, 0x02, 0x4d, 0x01, 0x27},
       false},
      // "abc", then 3 bytes from 3 back.
      {"a distance to the start", {0x78, 0x9c, 0x4b, 0x4c, 0x4a, 0x06, 0x22, 0x00, 0x08, 0x0c, 0x02, 0x4d}, true},
      // "a", then symbol 286.
      {"symbol 286 of the fixed code", {0x78, 0x9c, 0x4b, 0x1c, 0x03, 0x00, 0x00, 0x62, 0x00, 0x62}, false},
      // "a", then symbol 285 (258) from 1 back.
      {"symbol 285 of the fixed code", {0x78, 0x9c, 0x4b, 0x1c, 0x05, 0x00, 0xd9, 0xa8, 0x62, 0x24}, true},
      {"an ordinary stream", OrdinaryStream(), true},
  };
}

bool SelfTestPasses(const std::function<std::unique_ptr<Inflater>()>& make_back_end) {
  try {
    for (const SelfTestStream& stream : SelfTestStreams()) {
      const ZlibStreamScan scan = ScanZlibStream(stream.bytes.data(), stream.bytes.size());
      if (scan.plain != stream.plain) return false;
      if (!scan.plain) continue;
      std::unique_ptr<Inflater> zlib = MakeZlibInflater();
      std::unique_ptr<Inflater> back_end = make_back_end();
      if (!zlib || !back_end) return false;
      std::vector<uint8_t> expected, got;
      // The back end reads the bare deflate data, between header and trailer.
      if (!InflateAll(*zlib, stream.bytes.data(), stream.bytes.size(), expected) ||
          !InflateAll(*back_end, stream.bytes.data() + 2, scan.stream_size - 6, got) || got != expected) {
        return false;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;  // no memory for the test: nor for the back end
  }
}

bool BackEndPassesSelfTest(InflaterKind kind) {
  if (kind == InflaterKind::kZlib) return true;
  // igzip is the only other back end.
  static const bool isal_passes = SelfTestPasses([] { return MakeRawInflater(InflaterKind::kIsal); });
  return isal_passes;
}

}  // namespace tarnwick
