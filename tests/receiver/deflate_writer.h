#ifndef TARNWICK_TESTS_RECEIVER_DEFLATE_WRITER_H_
#define TARNWICK_TESTS_RECEIVER_DEFLATE_WRITER_H_

// Writes zlib streams by hand, block by block and symbol by symbol, so that
// tests can make the forms no compressor writes: incomplete or
// over-subscribed codes, symbols outside the alphabet, distances before the
// start, lengths with every extra bit set.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

class DeflateWriter {
 public:
  // Deflate's length codes 257-285 (extra bits up to 287 for the fixed
  // code's unused symbols) and distance codes 0-29.
  static constexpr int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static constexpr int kLengthExtra[32] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                           3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 0, 0, 0};
  static constexpr int kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                        33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  static constexpr int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

  // The usual zlib header: method 8, a 32 KiB window, no dictionary.
  DeflateWriter() { Bytes("\x78\x9c"); }

  // Bits least significant first, as deflate packs everything but codes.
  void Bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) PutBit((value >> i) & 1);
  }
  void Bytes(const std::string& bytes) {
    AlignToByte();
    out_ += bytes;
  }
  void AlignToByte() {
    while (bit_count_ != 0) PutBit(0);
  }

  void StoredBlock(bool last, const std::string& bytes) {
    StoredBlockWithLengths(last, bytes, bytes.size(), ~bytes.size());
  }
  void StoredBlockWithLengths(bool last, const std::string& bytes, size_t length, size_t complement) {
    Bits(last, 1);
    Bits(0, 2);
    AlignToByte();
    Bits(static_cast<uint32_t>(length & 0xFFFF), 16);
    Bits(static_cast<uint32_t>(complement & 0xFFFF), 16);
    Bytes(bytes);
  }

  // Starts a block with the fixed codes.
  void FixedBlock(bool last) {
    Bits(last, 1);
    Bits(1, 2);
    std::vector<uint8_t> lit(288), dist(32, 5);
    for (int s = 0; s < 288; ++s) lit[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    UseCodes(lit, dist);
  }

  // Starts a block with these code lengths, each sent as it is, so that
  // lengths that make no proper code can be written too.
  void DynamicBlock(bool last, const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist) {
    std::vector<std::pair<int, uint32_t>> sequence;
    sequence.reserve(lit.size() + dist.size());
    for (uint8_t len : lit) sequence.push_back({len, 0});
    for (uint8_t len : dist) sequence.push_back({len, 0});
    DynamicBlockSent(last, lit, dist, sequence);
  }
  // The same with the code lengths sent as `sequence`: code length symbols
  // 0-18 with the value of their extra bits (repeats for 16-18). The code
  // length code is complete: 0-12 of four bits, 13-18 of five.
  void DynamicBlockSent(bool last, const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                        const std::vector<std::pair<int, uint32_t>>& sequence) {
    Bits(last, 1);
    Bits(2, 2);
    Bits(static_cast<uint32_t>(lit.size() - 257), 5);
    Bits(static_cast<uint32_t>(dist.size() - 1), 5);
    Bits(15, 4);  // all 19 code length code lengths follow
    std::vector<uint8_t> code_lengths(19);
    for (int symbol = 0; symbol < 19; ++symbol) code_lengths[symbol] = symbol < 13 ? 4 : 5;
    static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (int symbol : kOrder) Bits(code_lengths[symbol], 3);
    const std::vector<uint32_t> codes = Canonical(code_lengths);
    for (const auto& [symbol, extra] : sequence) {
      Code(codes[symbol], code_lengths[symbol]);
      if (symbol >= 16) Bits(extra, symbol == 16 ? 2 : symbol == 17 ? 3 : 7);
    }
    UseCodes(lit, dist);
  }

  // Symbols of the current block.
  void Literal(uint8_t byte) { Symbol(byte); }
  void Literals(const std::string& bytes) {
    for (char c : bytes) Literal(static_cast<uint8_t>(c));
  }
  void End() { Symbol(256); }
  void Symbol(int symbol) { Code(lit_codes_[symbol], lit_lengths_[symbol]); }
  // A length symbol with its extra bits, then a distance symbol with its.
  void Match(int length_symbol, uint32_t length_extra, int dist_symbol, uint32_t dist_extra) {
    Symbol(length_symbol);
    Bits(length_extra, kLengthExtra[length_symbol - 257]);
    Code(dist_codes_[dist_symbol], dist_lengths_[dist_symbol]);
    Bits(dist_extra, dist_symbol < 30 ? kDistExtra[dist_symbol] : 0);
  }
  // A copy of `length` (3-258) bytes from `distance` (1-32768) back, in the
  // usual symbols.
  void Copy(int length, int distance) {
    int ls = 285;
    if (length < 258) {
      ls = 257;
      while (ls < 284 && kLengthBase[ls - 257 + 1] <= length) ++ls;
    }
    int ds = 0;
    while (ds < 29 && kDistBase[ds + 1] <= distance) ++ds;
    Match(ls, static_cast<uint32_t>(length - kLengthBase[ls - 257]), ds,
          static_cast<uint32_t>(distance - kDistBase[ds]));
  }

  // The stream so far, made byte-aligned, then the Adler-32 of `inflated`.
  std::string Finish(const std::string& inflated) {
    AlignToByte();
    uLong adler = adler32(0, nullptr, 0);
    adler = adler32(adler, reinterpret_cast<const Bytef*>(inflated.data()), static_cast<uInt>(inflated.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out_ += static_cast<char>((adler >> shift) & 0xFF);
    return out_;
  }

 private:
  void PutBit(uint32_t bit) {
    if (bit_count_ == 0) out_.push_back('\0');
    if (bit) out_.back() = static_cast<char>(out_.back() | (1 << bit_count_));
    bit_count_ = (bit_count_ + 1) & 7;
  }
  // A Huffman code, most significant bit first.
  void Code(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; --i) PutBit((code >> i) & 1);
  }

  // Canonical codes for the lengths, whatever code they make.
  static std::vector<uint32_t> Canonical(const std::vector<uint8_t>& lengths) {
    int count[16] = {};
    for (uint8_t len : lengths) ++count[len];
    count[0] = 0;
    uint32_t next[16] = {};
    for (int len = 1; len < 16; ++len) next[len] = (next[len - 1] + static_cast<uint32_t>(count[len - 1])) << 1;
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
    }
    return codes;
  }
  void UseCodes(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist) {
    lit_lengths_ = lit;
    lit_lengths_.resize(288);
    lit_codes_ = Canonical(lit_lengths_);
    dist_lengths_ = dist;
    dist_lengths_.resize(32);
    dist_codes_ = Canonical(dist_lengths_);
  }

  std::string out_;
  int bit_count_ = 0;  // bits used in the last byte
  std::vector<uint8_t> lit_lengths_, dist_lengths_;
  std::vector<uint32_t> lit_codes_, dist_codes_;
};

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_RECEIVER_DEFLATE_WRITER_H_
