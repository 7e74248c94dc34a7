// Compresses a file into one zlib stream, as the reference server does, or
// (LEVEL "one-block") into a stream of a single deflate block however large
// the file: fixed codes and greedy matches, which no ordinary compressor
// writes but every inflater must read.
// Usage: deflate_file LEVEL|one-block INPUT OUTPUT
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Deflate's bit order: values least significant bit first, Huffman codes
// most significant bit first.
class BitWriter {
 public:
  explicit BitWriter(std::vector<unsigned char>& out) : out_(out) {}
  // New bits land above the filled_ ones still waiting, so value must have no bits set beyond
  // count. Fewer than 8 wait between calls, so up to 32 more fit in acc_. Bits(1, 1) then Bits(1,
  // 2) leaves acc_ at 3 with 3 bits waiting.
  void Bits(uint32_t value, int count) {
    acc_ |= uint64_t{value} << filled_;
    filled_ += count;
    while (filled_ >= 8) {
      out_.push_back(static_cast<unsigned char>(acc_));
      acc_ >>= 8;
      filled_ -= 8;
    }
  }
  // Reverses the code so that Bits, which sends the lowest bit first, sends the code's top bit
  // first: 0x30 at length 8 is passed on as 0x0C.
  void Code(uint32_t code, int length) {
    uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= (code >> i & 1) << (length - 1 - i);
    Bits(reversed, length);
  }
  void Flush() {
    // Zero bits fill the last byte, so that the checksum after it starts on a byte boundary.
    if (filled_ > 0) Bits(0, 8 - filled_);
  }

 private:
  std::vector<unsigned char>& out_;
  uint64_t acc_ = 0;
  int filled_ = 0;
};

// The symbol's range sets the length and first value of its fixed code. Literal 65 becomes 0x71 in
// 8 bits; 256, the end of the block, becomes seven zero bits.
void LiteralOrLength(BitWriter& w, int symbol) {
  if (symbol < 144) {
    w.Code(0x30 + symbol, 8);
  } else if (symbol < 256) {
    w.Code(0x190 + symbol - 144, 9);
  } else if (symbol < 280) {
    w.Code(symbol - 256, 7);
  } else {
    w.Code(0xC0 + symbol - 280, 8);
  }
}

// Entry l belongs to symbol 257 + l and holds the shortest length it covers; kLengthExtra gives
// the extra bits that tell the others apart.
constexpr int kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kDistBase[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                             193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int kDistExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A length below 3 or a distance below 1 would run the searches off the front of the tables.
// Length 20 at distance 100 gives l = 12, so symbol 269 with 1 in 2 extra bits, then d = 13 with 3
// in 5 extra bits.
void Match(BitWriter& w, int length, int distance) {
  int l = 28;
  while (kLengthBase[l] > length) --l;
  LiteralOrLength(w, 257 + l);
  w.Bits(static_cast<uint32_t>(length - kLengthBase[l]), kLengthExtra[l]);
  int d = 29;
  while (kDistBase[d] > distance) --d;
  w.Code(static_cast<uint32_t>(d), 5);
  w.Bits(static_cast<uint32_t>(distance - kDistBase[d]), kDistExtra[d]);
}

std::vector<unsigned char> OneBlockStream(const std::vector<unsigned char>& data) {
  std::vector<unsigned char> out = {0x78, 0x01};
  out.reserve(data.size() + data.size() / 4 + 64);
  BitWriter w(out);
  w.Bits(1, 1);  // final
  w.Bits(1, 2);  // fixed codes
  constexpr int kHashBits = 16;
  constexpr size_t kWindow = 32768;
  std::vector<int64_t> head(size_t{1} << kHashBits, -1);
  const size_t n = data.size();
  for (size_t i = 0; i < n;) {
    size_t best = 0, distance = 0;
    if (i + 3 <= n) {
      uint32_t h =
          (uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2]) * 2654435761u >> (32 - kHashBits);
      int64_t candidate = head[h];
      // Only positions where a literal or match starts are entered; those inside a match are not.
      head[h] = static_cast<int64_t>(i);
      if (candidate >= 0 && i - static_cast<size_t>(candidate) <= kWindow) {
        const size_t from = static_cast<size_t>(candidate);
        // Comparing from the first byte weeds out hash collisions. A match may overlap its own
        // output: six equal bytes become one literal, then length 5 at distance 1.
        size_t length = 0;
        while (length < 258 && i + length < n && data[from + length] == data[i + length]) ++length;
        if (length >= 3) best = length, distance = i - from;
      }
    }
    if (best > 0) {
      Match(w, static_cast<int>(best), static_cast<int>(distance));
      i += best;
    } else {
      LiteralOrLength(w, data[i]);
      ++i;
    }
  }
  LiteralOrLength(w, 256);
  w.Flush();
  // The Adler-32 covers the uncompressed bytes and goes out highest byte first.
  const uint32_t adler = static_cast<uint32_t>(adler32_z(adler32_z(0, nullptr, 0), data.data(), data.size()));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(adler >> shift));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: deflate_file LEVEL|one-block INPUT OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (std::strcmp(argv[1], "one-block") == 0) {
    std::vector<unsigned char> out = OneBlockStream(data);
    std::ofstream(argv[3], std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return 0;
  }
  int level = std::atoi(argv[1]);
  uLongf bound = compressBound(data.size());
  std::vector<unsigned char> out(bound);
  // bound goes in as the room in out and comes back as the compressed size, which the write below
  // uses.
  if (compress2(out.data(), &bound, data.data(), data.size(), level) != Z_OK) {
    std::fprintf(stderr, "compress failed\n");
    return 1;
  }
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(bound));
  return 0;
}
