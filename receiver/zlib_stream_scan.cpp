#include "receiver/zlib_stream_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace tarnwick {

namespace {

// The bit reader loads eight stream bytes as one little-endian word.
static_assert(std::endian::native == std::endian::little);

constexpr int kMaxCodeBits = 15;
constexpr int kLitLenSymbols = 288;  // the fixed code has 288; a dynamic one at most 286
constexpr int kDistSymbols = 32;     // the fixed code has 32; a dynamic one at most 30

// Reads the stream's bits, least significant first. Past the end it supplies
// zero bytes and counts them, so the hot path needs no bounds checks: a
// stream that used any of them ran past its end.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : start_(data), next_(data), end_(data + size) {}

  // Makes sure at least 56 bits are buffered; false once the reader has gone
  // well past the end, so that a walk over made-up zeros stops.
  bool Refill() {
    if (end_ - next_ >= 8) {
      uint64_t word;
      std::memcpy(&word, next_, 8);
      bits_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return true;
    }
    while (count_ < 56) {
      uint64_t byte = 0;
      if (next_ < end_) {
        byte = *next_++;
      } else {
        ++padding_;
      }
      bits_ |= byte << count_;
      count_ += 8;
    }
    return padding_ <= 16;
  }

  // Refill for a reader at least kUncheckedMargin bytes from the end.
  static constexpr size_t kUncheckedMargin = 8;
  void RefillUnchecked() {
    uint64_t word;
    std::memcpy(&word, next_, 8);
    bits_ |= word << count_;
    next_ += (63 - count_) >> 3;
    count_ |= 56;
  }
  // Bytes not yet loaded into the buffer.
  size_t Left() const { return static_cast<size_t>(end_ - next_); }
  const uint8_t* Next() const { return next_; }

  uint32_t Peek(int n) const { return static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1)); }
  uint64_t Bits() const { return bits_; }
  void Drop(int n) {
    bits_ >>= n;
    count_ -= static_cast<unsigned>(n);
  }
  // Takes n (at most 32) buffered bits.
  uint32_t Take(int n) {
    uint32_t value = Peek(n);
    Drop(n);
    return value;
  }
  // Drops the bits up to the next byte boundary.
  void AlignToByte() { Drop(static_cast<int>(count_ & 7)); }

  // Steps over `n` whole bytes at a byte boundary; false if they are not all
  // there.
  bool SkipBytes(size_t n) {
    while (n > 0 && count_ >= 8) {
      Drop(8);
      --n;
    }
    if (n == 0) return true;
    bits_ = 0;  // what was buffered was used up above
    if (padding_ > 0 || static_cast<size_t>(end_ - next_) < n) return false;
    next_ += n;
    return true;
  }

  // Bits taken so far, and whether all of them lay inside the data.
  uint64_t BitsUsed() const { return static_cast<uint64_t>(next_ - start_ + padding_) * 8 - count_; }
  bool InsideData() const { return BitsUsed() <= static_cast<uint64_t>(end_ - start_) * 8; }
  // Whether zeros past the end were buffered: what was read may have
  // depended on them.
  bool Padded() const { return padding_ > 0; }

  // Reads on from bit `bit` (inside the data) over the first `size` bytes.
  void Restart(size_t size, uint64_t bit) {
    end_ = start_ + size;
    next_ = start_ + bit / 8;
    bits_ = 0;
    count_ = 0;
    padding_ = 0;
    if (bit % 8 != 0) {
      bits_ = *next_++ >> (bit % 8);
      count_ = static_cast<unsigned>(8 - bit % 8);
    }
  }

 private:
  const uint8_t* start_;
  const uint8_t* next_;
  const uint8_t* end_;
  uint64_t bits_ = 0;
  unsigned count_ = 0;  // bits buffered; bits_ above them may hold data already
  size_t padding_ = 0;
};

// The codes of a canonical Huffman code, bit-reversed as the stream sends
// them, for the lengths given (0: unused). `count` holds how many codes
// have each length.
template <size_t kSymbols>
void ReversedCodes(const uint8_t* lengths, int n, const int (&count)[kMaxCodeBits + 1],
                   std::array<uint16_t, kSymbols>& codes) {
  static constexpr auto kReversedBytes = [] {
    std::array<uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
      for (int i = 0; i < 8; ++i) table[b] |= static_cast<uint8_t>(((b >> i) & 1) << (7 - i));
    }
    return table;
  }();
  int next_code[kMaxCodeBits + 2] = {};
  for (int len = 1; len <= kMaxCodeBits; ++len) next_code[len + 1] = (next_code[len] + count[len]) << 1;
  for (int s = 0; s < n; ++s) {
    const int len = lengths[s];
    const auto code = static_cast<uint32_t>(next_code[len]++);
    // A table lookup per byte, not a loop per bit: lengths vary from
    // symbol to symbol, and a loop of their length mispredicts.
    const uint32_t reversed16 =
        static_cast<uint32_t>(kReversedBytes[code & 0xFF]) << 8 | kReversedBytes[(code >> 8) & 0xFF];
    codes[static_cast<size_t>(s)] = static_cast<uint16_t>(len == 0 ? 0 : reversed16 >> (16 - len));
  }
}

// A table for decoding one canonical Huffman code: the next kRootBits of the
// stream index the root; longer codes go on into a second-level table of
// `sub_bits_` bits. Entry layout: symbol in bits 0-15, code length in 16-23,
// and in bits 24-31 0, or kLink for a root entry whose bits 0-15 give the
// sub-table's offset. Codes left free, which only a lone one-bit code or an
// empty one has, read as kFreeSymbol.
template <int kRootBits, int kSymbols>
class HuffmanTable {
 public:
  static constexpr uint32_t kLink = 1;
  static constexpr uint32_t kFreeSymbol = 0xFFFF;

  // Builds the table from code lengths (0: unused). False when the lengths
  // over-subscribe the code or leave it incomplete. zlib takes two incomplete
  // forms for the literal/length and distance codes (`sparse`), and every
  // compressor may write them: a single symbol with a one-bit code, and no
  // symbol at all. Reading a free code is a fault in zlib.
  bool Build(const uint8_t* lengths, int n, bool sparse) {
    int count[kMaxCodeBits + 1] = {};
    for (int s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    int max = 0;
    int left = 1;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      left = left * 2 - count[len];
      if (left < 0) return false;  // over-subscribed
      if (count[len] > 0) max = len;
    }
    if (left > 0 && !(sparse && max <= 1)) return false;  // incomplete
    sub_bits_ = max > kRootBits ? max - kRootBits : 0;

    ReversedCodes(lengths, n, count, codes_);
    int next_sub = 1 << kRootBits;
    // Drops the last code's links; what no code fills stays free.
    std::fill(entries_.begin(), entries_.begin() + next_sub, kFreeSymbol | 1u << 16);
    for (int s = 0; s < n; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      const uint32_t code = codes_[static_cast<size_t>(s)];
      const uint32_t entry = static_cast<uint32_t>(s) | static_cast<uint32_t>(len) << 16;
      if (len <= kRootBits) {
        for (uint32_t i = code; i < (1u << kRootBits); i += 1u << len) entries_[i] = entry;
        continue;
      }
      uint32_t& root = entries_[code & ((1u << kRootBits) - 1)];
      if (root >> 24 != kLink) {
        root = kLink << 24 | static_cast<uint32_t>(next_sub);
        next_sub += 1 << sub_bits_;
      }
      const uint32_t base = root & 0xFFFF;
      for (uint32_t i = code >> kRootBits; i < (1u << sub_bits_); i += 1u << (len - kRootBits)) {
        entries_[base + i] = entry;
      }
    }
    return true;
  }

  // Symbol s's code as the stream sends it, from the last Build.
  uint32_t Code(int s) const { return codes_[static_cast<size_t>(s)]; }

  // The entry (symbol and code length) for the code at the front of `bits`.
  uint32_t Lookup(uint64_t bits) const {
    uint32_t entry = entries_[bits & ((1u << kRootBits) - 1)];
    if (entry >> 24 == kLink) {
      entry = entries_[(entry & 0xFFFF) + ((bits >> kRootBits) & ((1u << sub_bits_) - 1))];
    }
    return entry;
  }

 private:
  // Room for a root and one full sub-table per symbol, more than any code needs.
  std::array<uint32_t, (1 << kRootBits) + kSymbols*(1 << (kMaxCodeBits - kRootBits))> entries_;
  std::array<uint16_t, kSymbols> codes_;
  int sub_bits_ = 0;
};

using CodeLengthTable = HuffmanTable<7, 19>;

inline int EntryLength(uint32_t entry) { return static_cast<int>((entry >> 16) & 0xFF); }
inline uint32_t EntrySymbol(uint32_t entry) { return entry & 0xFFFF; }

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Deflate's window: a distance can reach back at most this far, so once this
// much has been produced no distance can reach before the output's start.
constexpr uint64_t kWindowSize = 32768;

// Fills a lookup table of 2^kBits entries, indexed by the next bits of the
// stream, by doubling: entries whose codes take `len` bits are stored once
// each in the first 2^len entries, which are then copied to double them, so
// that a code of `len` bits ends up in every 2^len-th entry without a store
// per entry. `place(len, table)` stores the codes that take exactly `len`
// bits; entries no code takes keep `free`.
template <int kBits, typename Place>
void FillByDoubling(uint32_t* table, uint32_t free, Place place) {
  table[0] = table[1] = free;
  for (int len = 1; len <= kBits; ++len) {
    if (len > 1) std::memcpy(table + (size_t{1} << (len - 1)), table, sizeof(uint32_t) << (len - 1));
    place(len, table);
  }
}

// The distance code. Past the first window of output only the bits a
// distance takes matter, which one lookup gives: code and extra bits
// together, or kSpecial for codes longer than kFastBits and for 30 and 31.
// The flag is the literal/length table's, so one test covers both entries.
class DistTable {
 public:
  static constexpr int kFastBits = 10;
  static constexpr uint32_t kSpecial = 1u << 9;

  bool Build(const uint8_t* lengths, int n) {
    if (!symbols_.Build(lengths, n, true)) return false;
    FillByDoubling<kFastBits>(skip_.data(), kSpecial, [&](int len, uint32_t* table) {
      for (int s = 0; s < n && s < 30; ++s) {
        if (lengths[s] == len) table[symbols_.Code(s)] = static_cast<uint32_t>(len) + kDistExtra[s];
      }
    });
    return true;
  }

  uint32_t Skip(uint64_t bits) const { return skip_[bits & ((1u << kFastBits) - 1)]; }
  uint32_t Symbol(uint64_t bits) const { return symbols_.Lookup(bits); }
  // Symbol s's code as the stream sends it, from the last Build.
  uint32_t Code(int s) const { return symbols_.Code(s); }

 private:
  // For the careful loop, which reads few symbols: a small root builds fast.
  HuffmanTable<7, kDistSymbols> symbols_;
  std::array<uint32_t, 1u << kFastBits> skip_;
};

// The literal/length code, read for walking rather than inflating: one lookup
// of the next kFastBits bits gives one or two literals, or a length with its
// extra bits and, when its code fits in the bits looked at too, its distance
// (code and extra bits) as well. Such an entry is read as literals are, so
// the walk seldom branches on literal against copy, and most copies take one
// lookup. Everything else (the end of the block, codes or extra bits that do
// not fit, symbols 286 and 287, length 284 with all extra bits set) is
// marked special and read through the plain table.
class LitLenTable {
 public:
  static constexpr int kFastBits = 12;
  // Fast entry: bits to drop in 0-7, then these flags, and in 16-24 the
  // literal count or the length. A length whose distance is still to be
  // read has kIsLength; one read with its distance has not.
  static constexpr uint32_t kIsLength = 1u << 8;
  static constexpr uint32_t kSpecial = DistTable::kSpecial;

  static int Drop(uint32_t entry) { return static_cast<int>(entry & 0xFF); }
  static uint32_t Value(uint32_t entry) { return (entry >> 16) & 0x1FF; }

  // A block's tables are built anew, and on streams with many small blocks
  // building them costs as much as walking: the fast table is filled by
  // doubling, with codes, literal pairs and copies taken shortest first.
  // `dist` is the block's distance table, built from `dist_lengths`.
  bool Build(const uint8_t* lengths, int n, const uint8_t* dist_lengths, int n_dist, const DistTable& dist) {
    if (!symbols_.Build(lengths, n, true)) return false;
    // Literals, lengths and distances, each list ordered by code length; a
    // length is listed under the bits it takes with its extra bits, or not
    // at all when they do not fit (its entries then stay special).
    int literals_at[kFastBits + 2] = {}, lengths_at[kFastBits + 2] = {}, dists_at[kFastBits + 2] = {};
    auto length_bits = [&](int s) { return lengths[s] + kLengthExtra[s - 257]; };
    for (int s = 0; s < n && s < 286; ++s) {
      const int len = lengths[s];
      if (len == 0 || len > kFastBits || s == 256) continue;
      if (s < 256) {
        ++literals_at[len + 1];
      } else if (length_bits(s) <= kFastBits) {
        ++lengths_at[length_bits(s) + 1];
      }
    }
    for (int s = 0; s < n_dist && s < 30; ++s) {
      if (dist_lengths[s] != 0 && dist_lengths[s] <= kFastBits) ++dists_at[dist_lengths[s] + 1];
    }
    for (int len = 1; len <= kFastBits; ++len) {
      literals_at[len + 1] += literals_at[len];
      lengths_at[len + 1] += lengths_at[len];
      dists_at[len + 1] += dists_at[len];
    }
    std::array<uint16_t, 256> literals;
    std::array<uint16_t, 29> length_symbols;
    std::array<uint16_t, 30> dist_symbols;
    {
      int next_literal[kFastBits + 1], next_length[kFastBits + 1], next_dist[kFastBits + 1];
      std::copy(literals_at, literals_at + kFastBits + 1, next_literal);
      std::copy(lengths_at, lengths_at + kFastBits + 1, next_length);
      std::copy(dists_at, dists_at + kFastBits + 1, next_dist);
      for (int s = 0; s < n && s < 286; ++s) {
        const int len = lengths[s];
        if (len == 0 || len > kFastBits || s == 256) continue;
        if (s < 256) {
          literals[static_cast<size_t>(next_literal[len]++)] = static_cast<uint16_t>(s);
        } else if (length_bits(s) <= kFastBits) {
          length_symbols[static_cast<size_t>(next_length[length_bits(s)]++)] = static_cast<uint16_t>(s);
        }
      }
      for (int s = 0; s < n_dist && s < 30; ++s) {
        const int len = dist_lengths[s];
        if (len != 0 && len <= kFastBits)
          dist_symbols[static_cast<size_t>(next_dist[len]++)] = static_cast<uint16_t>(s);
      }
    }
    FillByDoubling<kFastBits>(fast_.data(), kSpecial, [&](int len, uint32_t* table) {
      const auto used = static_cast<uint32_t>(len);
      for (int i = literals_at[len]; i < literals_at[len + 1]; ++i) {
        table[symbols_.Code(literals[static_cast<size_t>(i)])] = 1u << 16 | used;
      }
      // Lengths and literal pairs whose codes take `len` bits together, and
      // lengths with their distance codes.
      for (int first_len = 1; first_len <= len; ++first_len) {
        const int second_len = len - first_len;
        for (int i = lengths_at[first_len]; i < lengths_at[first_len + 1]; ++i) {
          const int s = length_symbols[static_cast<size_t>(i)];
          const int code_len = lengths[s];
          const uint32_t code = symbols_.Code(s);
          const uint32_t values = 1u << kLengthExtra[s - 257];
          for (uint32_t value = 0; value < values; ++value) {
            if (s == 284 && value == 31) continue;
            const uint32_t length_code = code | value << code_len;
            const uint32_t length = (kLengthBase[s - 257] + value) << 16;
            if (second_len == 0) {
              table[length_code] = length | kIsLength | used;
              continue;
            }
            for (int d = dists_at[second_len]; d < dists_at[second_len + 1]; ++d) {
              const int dist_symbol = dist_symbols[static_cast<size_t>(d)];
              table[length_code | dist.Code(dist_symbol) << first_len] = length | (used + kDistExtra[dist_symbol]);
            }
          }
        }
        if (second_len == 0) continue;
        for (int a = literals_at[first_len]; a < literals_at[first_len + 1]; ++a) {
          const uint32_t first_code = symbols_.Code(literals[static_cast<size_t>(a)]);
          for (int b = literals_at[second_len]; b < literals_at[second_len + 1]; ++b) {
            table[first_code | symbols_.Code(literals[static_cast<size_t>(b)]) << first_len] = 2u << 16 | used;
          }
        }
      }
    });
    return true;
  }

  uint32_t Fast(uint64_t bits) const { return fast_[bits & ((1u << kFastBits) - 1)]; }
  // The plain entry (symbol and code length) for the code at the front.
  uint32_t Symbol(uint64_t bits) const { return symbols_.Lookup(bits); }

 private:
  // For the careful loop, which reads few symbols: a small root builds fast.
  HuffmanTable<9, kLitLenSymbols> symbols_;
  std::array<uint32_t, 1u << kFastBits> fast_;
};

class StreamWalk {
 public:
  StreamWalk(const uint8_t* data, size_t size, const Cancellation* stop, ZlibScanFeed* feed)
      : in_(data, feed ? 0 : size), size_(size), in_size_(feed ? 0 : size), stop_(stop), feed_(feed) {}

  // Whether the follower has asked the walk to stop.
  bool Stopped() const { return stop_ && stop_->Cancelled(); }

  ZlibStreamScan Run() {
    ZlibStreamScan scan;
    if (!Walk([this] { return Header(); })) return scan;
    bool last = false;
    while (!last) {
      if (feed_ && !feed_->MayGoOn(static_cast<size_t>(in_.BitsUsed() / 8))) return scan;
      if (!Walk([this, &last] { return Block(&last); })) return scan;
      scan.plain_size = out_;
      if (feed_) feed_->BlocksPlain(in_.BitsUsed(), out_, last);
    }
    uint32_t check = 0;
    if (!Walk([this, &check] { return Trailer(&check); })) return scan;
    scan.plain = true;
    scan.inflated_size = out_;
    scan.stream_size = static_cast<size_t>(in_.BitsUsed() / 8);
    scan.check_value = check;
    return scan;
  }

 private:
  // Bytes waited for before a part of the stream is walked, so that a block
  // seldom has to be walked again.
  static constexpr size_t kReadAhead = size_t{1} << 20;

  // Walks one part of the stream (the header, a block, the trailer): true
  // when it is plain and lies inside the data. A part that ran into bytes
  // not yet in is walked again with at least twice as many.
  template <typename Part>
  bool Walk(Part part) {
    const uint64_t bit = in_.BitsUsed();
    const uint64_t out = out_;
    const size_t from = static_cast<size_t>(bit / 8);
    const size_t longest = feed_ ? std::max<size_t>(feed_->LongestBlock(), 1) : size_;
    const size_t ahead = std::min(kReadAhead, longest);
    if (feed_ && (in_.Padded() || in_size_ < std::min(size_, from + ahead))) {
      in_size_ = WaitFor(from + ahead);
      in_.Restart(in_size_, bit);
    }
    for (;;) {
      const bool ok = part();
      if (ok && in_.InsideData()) return true;
      // A fault seen in bytes that were all in stands; so does anything
      // once the whole stream is in. A part longer than the walk may hold
      // is left to the inflater that follows without looking ahead.
      if (Stopped() || in_size_ >= size_ || (!ok && !in_.Padded()) || in_size_ - from >= longest) return false;
      in_size_ = WaitFor(std::min(from + longest, std::max(in_size_ + kReadAhead, from + 2 * (in_size_ - from))));
      in_.Restart(in_size_, bit);
      out_ = out;
    }
  }

  // The bytes in once the first `end` are; more may be in, but those past
  // the stream are none of its business.
  size_t WaitFor(size_t end) { return std::min(size_, feed_->WaitFor(std::min(size_, end))); }

  bool Header() {
    if (!in_.Refill()) return false;
    // Method 8, a 32 KiB window, a valid header check and no dictionary.
    const uint32_t cmf = in_.Take(8), flg = in_.Take(8);
    return cmf == 0x78 && (cmf << 8 | flg) % 31 == 0 && (flg & 0x20) == 0;
  }

  bool Block(bool* last) {
    if (Stopped() || !in_.Refill()) return false;
    *last = in_.Take(1) != 0;
    switch (in_.Take(2)) {
      case 0:
        return StoredBlock();
      case 1:
        return CodedBlock(Fixed().lit_len, Fixed().dist);
      case 2:
        return ReadDynamicCodes() && CodedBlock(lit_len_, dist_);
      default:
        return false;  // type 3 is invalid
    }
  }

  bool Trailer(uint32_t* check) {
    in_.AlignToByte();
    if (!in_.Refill()) return false;
    *check = 0;
    for (int i = 0; i < 4; ++i) *check = *check << 8 | in_.Take(8);
    return true;
  }

  struct FixedTables {
    LitLenTable lit_len;
    DistTable dist;
    FixedTables() {
      uint8_t lengths[kLitLenSymbols];
      for (int s = 0; s < kLitLenSymbols; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
      uint8_t dist_lengths[kDistSymbols];
      for (int s = 0; s < kDistSymbols; ++s) dist_lengths[s] = 5;
      dist.Build(dist_lengths, kDistSymbols);
      lit_len.Build(lengths, kLitLenSymbols, dist_lengths, kDistSymbols, dist);
    }
  };

  static const FixedTables& Fixed() {
    static const FixedTables tables;
    return tables;
  }

  bool StoredBlock() {
    in_.AlignToByte();
    if (!in_.Refill()) return false;
    const uint32_t length = in_.Take(16), complement = in_.Take(16);
    if (length != (complement ^ 0xFFFF)) return false;
    out_ += length;
    return in_.SkipBytes(length);
  }

  bool ReadDynamicCodes() {
    if (!in_.Refill()) return false;
    const int nlen = static_cast<int>(in_.Take(5)) + 257;
    const int ndist = static_cast<int>(in_.Take(5)) + 1;
    const int ncode = static_cast<int>(in_.Take(4)) + 4;
    if (nlen > 286 || ndist > 30) return false;
    uint8_t code_lengths[19] = {};
    for (int i = 0; i < ncode; ++i) {
      if (!in_.Refill()) return false;
      code_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(in_.Take(3));
    }
    if (!code_length_table_.Build(code_lengths, 19, false)) return false;

    uint8_t lengths[286 + 30] = {};
    const int total = nlen + ndist;
    for (int have = 0; have < total;) {
      if (!in_.Refill()) return false;
      const uint32_t entry = code_length_table_.Lookup(in_.Bits());
      in_.Drop(EntryLength(entry));
      const uint32_t symbol = EntrySymbol(entry);
      if (symbol < 16) {
        lengths[have++] = static_cast<uint8_t>(symbol);
        continue;
      }
      uint8_t value = 0;
      int repeat;
      if (symbol == 16) {
        if (have == 0) return false;
        value = lengths[have - 1];
        repeat = 3 + static_cast<int>(in_.Take(2));
      } else if (symbol == 17) {
        repeat = 3 + static_cast<int>(in_.Take(3));
      } else {
        repeat = 11 + static_cast<int>(in_.Take(7));
      }
      // The two codes' lengths are one sequence: a repeat may run from one
      // into the other, or take its length across (some compressors write both).
      if (have + repeat > total) return false;
      while (repeat-- > 0) lengths[have++] = value;
    }
    if (lengths[256] == 0) return false;  // no end-of-block code
    return dist_.Build(lengths + nlen, ndist) && lit_len_.Build(lengths, nlen, lengths + nlen, ndist, dist_);
  }

  bool CodedBlock(const LitLenTable& lit_len, const DistTable& dist) {
    // A local reader and count stay in registers: the bytes read could alias
    // the members, which would then be stored and loaded on every symbol.
    BitReader in = in_;
    uint64_t out = out_;
    bool ended = false;
    uint32_t until_stop_check = kStopCheckInterval;
    for (;;) {
      if (out >= kWindowSize && in.Left() > kFastMargin) {
        if (Stopped()) break;
        FastRun(in, out, lit_len, dist, in.Next() + std::min(in.Left() - kFastMargin, kFastRun));
      }
      if (--until_stop_check == 0) {
        if (Stopped()) break;
        until_stop_check = kStopCheckInterval;
      }
      // 56 bits cover the longest length-distance pair: 15 + 5 + 15 + 13.
      if (!in.Refill()) break;
      const uint32_t fast = lit_len.Fast(in.Bits());
      if (out >= kWindowSize && (fast & LitLenTable::kSpecial) == 0) {
        // Literals or a length, and for a length its distance, without a
        // branch on which: literals, and a length read with its distance,
        // drop no more bits.
        const int drop = LitLenTable::Drop(fast);
        const uint32_t skip = dist.Skip(in.Bits() >> drop);
        // All ones for a length, by arithmetic: compilers turn a condition
        // here into a branch, which mispredicts on every change of kind.
        const uint32_t is_length = 0u - ((fast / LitLenTable::kIsLength) & 1u);
        if ((skip & is_length & DistTable::kSpecial) == 0) {
          in.Drop(drop + static_cast<int>(skip & is_length));
          out += LitLenTable::Value(fast);
          continue;
        }
      }
      // One symbol at a time, with every value worked out and checked.
      const uint32_t entry = lit_len.Symbol(in.Bits());
      in.Drop(EntryLength(entry));
      const uint32_t symbol = EntrySymbol(entry);
      if (symbol < 256) {
        ++out;
        continue;
      }
      if (symbol == 256) {
        ended = true;
        break;
      }
      if (symbol >= 286) break;  // a free code, or 286 and 287, which only the fixed code has
      const uint32_t extra = in.Take(kLengthExtra[symbol - 257]);
      if (symbol == 284 && extra == 31) break;  // 258 to zlib, invalid to others
      const uint32_t length = kLengthBase[symbol - 257] + extra;
      const uint32_t dist_entry = dist.Symbol(in.Bits());
      in.Drop(EntryLength(dist_entry));
      const uint32_t dist_symbol = EntrySymbol(dist_entry);
      if (dist_symbol >= 30) break;  // a free code, or 30 and 31, which only the fixed code has
      const uint32_t distance = kDistBase[dist_symbol] + in.Take(kDistExtra[dist_symbol]);
      if (distance > out) break;  // before the start of the output
      out += length;
    }
    in_ = in;
    out_ = out;
    return ended;
  }

  // Symbols between looks at the stop request: a block can be as long as
  // the whole stream.
  static constexpr uint32_t kStopCheckInterval = 1u << 16;
  // The fast loop stops this far before the end, so that neither refill of
  // a step in it tests the end, and after this much input, for a look at
  // the stop request.
  static constexpr size_t kFastMargin = 2 * BitReader::kUncheckedMargin;
  static constexpr size_t kFastRun = size_t{1} << 20;

  // Walks the symbols that need no check once a window of output is out,
  // up to `stop_at`, and returns at the first that does (the block's end, a
  // long code, a code that is not valid) for the careful loop to read. A
  // refill gives at least 56 bits: enough for two entries that need no
  // distance read (each at most 12 + 13 bits, a distance's code read with
  // its length and its extra bits), or for one and a distance (12 + 23).
  static void FastRun(BitReader& in, uint64_t& out, const LitLenTable& lit_len, const DistTable& dist,
                      const uint8_t* stop_at) {
    while (in.Next() < stop_at) {
      in.RefillUnchecked();
      uint32_t entry = lit_len.Fast(in.Bits());
      if ((entry & (LitLenTable::kSpecial | LitLenTable::kIsLength)) == 0) {
        in.Drop(LitLenTable::Drop(entry));
        out += LitLenTable::Value(entry);
        entry = lit_len.Fast(in.Bits());
        if ((entry & (LitLenTable::kSpecial | LitLenTable::kIsLength)) == 0) {
          in.Drop(LitLenTable::Drop(entry));
          out += LitLenTable::Value(entry);
          continue;
        }
        in.RefillUnchecked();
      }
      if ((entry & LitLenTable::kSpecial) != 0) return;
      const int drop = LitLenTable::Drop(entry);
      const uint32_t skip = dist.Skip(in.Bits() >> drop);
      if ((skip & DistTable::kSpecial) != 0) return;
      in.Drop(drop + static_cast<int>(skip));
      out += LitLenTable::Value(entry);
    }
  }

  BitReader in_;
  const size_t size_;
  size_t in_size_;  // bytes known to be in, which the reader reads over
  const Cancellation* stop_;
  ZlibScanFeed* feed_;
  uint64_t out_ = 0;
  CodeLengthTable code_length_table_;
  LitLenTable lit_len_;
  DistTable dist_;
};

}  // namespace

ZlibStreamScan ScanZlibStream(const uint8_t* data, size_t size, const Cancellation* stop, ZlibScanFeed* feed) {
  auto walk = std::make_unique<StreamWalk>(data, size, stop, feed);
  return walk->Run();
}

}  // namespace tarnwick
