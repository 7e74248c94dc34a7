#include "receiver/zlib_stream_scan.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/receiver/crafted_streams.h"
#include "tests/receiver/deflate_writer.h"
#include "tests/receiver/random_plain_stream.h"
#include "tests/receiver/zlib_samples.h"

namespace tarnwick {
namespace {

using testing::AskZlib;
using testing::CompleteDist;
using testing::CompleteLit;
using testing::Crafted;
using testing::CraftedStreams;
using testing::Deflate;
using testing::DeflateWriter;
using testing::MakePlainStream;
using testing::PlainStream;
using testing::RandomBytes;
using testing::SampleText;
using testing::ZlibVerdict;

ZlibStreamScan Scan(const std::string& bytes) {
  return ScanZlibStream(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(ZlibStreamScanTest, WhatCompressorsWriteIsPlainWithItsSizesAndCheckValue) {
  const std::string text = SampleText(200000);
  const std::string noise = RandomBytes(100000);
  const std::string inputs[] = {
      "", "x", text, noise, text.substr(0, 50000) + noise + text.substr(0, 70000), std::string(300000, 'a')};
  for (const std::string& data : inputs) {
    for (int level : {0, 1, 6, 9}) {
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
        SCOPED_TRACE("size " + std::to_string(data.size()) + ", level " + std::to_string(level) + ", strategy " +
                     std::to_string(strategy));
        const std::string compressed = Deflate(data, level, strategy);
        // Bytes after the stream are no part of it.
        const ZlibStreamScan scan = Scan(compressed + "trailing bytes");
        ASSERT_TRUE(scan.plain);
        EXPECT_EQ(scan.inflated_size, data.size());
        EXPECT_EQ(scan.plain_size, data.size());
        EXPECT_EQ(scan.stream_size, compressed.size());
        EXPECT_EQ(scan.check_value,
                  adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
      }
    }
  }
}

TEST(ZlibStreamScanTest, OddFormsArePlainOnlyWhenEveryInflaterReadsThemAlike) {
  // Forms zlib rejects, or that need not read alike, are not plain; the odd
  // forms zlib takes that compressors write (lone one-bit codes, no distance
  // codes, repeats across the two codes' lengths) are.
  for (const std::string& lead : {std::string(), SampleText(70000)}) {
    for (const Crafted& c : CraftedStreams(lead)) {
      SCOPED_TRACE(c.name + ", after " + std::to_string(lead.size()) + " bytes");
      const ZlibVerdict zlib = AskZlib(c.stream);
      EXPECT_EQ(zlib.ended, c.zlib_ends) << zlib.message;
      const ZlibStreamScan scan = Scan(c.stream);
      EXPECT_EQ(scan.plain, c.plain);
      if (c.plain) {
        EXPECT_EQ(scan.inflated_size, zlib.output.size());
        EXPECT_EQ(scan.stream_size, zlib.used);
      } else {
        // The lead's blocks were found plain all the same.
        EXPECT_EQ(scan.plain_size, c.plain_lead);
      }
    }
  }
}

TEST(ZlibStreamScanTest, HandWrittenStreamsOfEveryBlockTypeArePlain) {
  // The writer itself, on forms that are plain: stored, fixed and dynamic
  // blocks, with matches reaching back across blocks.
  DeflateWriter w;
  w.StoredBlock(false, "stored ");
  w.FixedBlock(false);
  w.Literals("fixed ");
  w.Copy(7, 13);  // "stored " again
  w.End();
  w.DynamicBlock(true, CompleteLit(), CompleteDist());
  w.Literal('!');
  w.Copy(258, 1);
  w.End();
  const std::string inflated = "stored fixed stored !" + std::string(258, '!');
  const std::string stream = w.Finish(inflated);
  ASSERT_TRUE(AskZlib(stream).ended);
  ASSERT_EQ(AskZlib(stream).output, inflated);
  const ZlibStreamScan scan = Scan(stream);
  EXPECT_TRUE(scan.plain);
  EXPECT_EQ(scan.inflated_size, inflated.size());
}

TEST(ZlibStreamScanTest, StreamsOfAnyShapeInPlainFormsArePlain) {
  // Codes of every shape up to 15 bits, repeats within each code, copies
  // from anywhere in reach: all plain, and inflated by zlib as written.
  std::mt19937 random(42);
  for (int round = 0; round < 300; ++round) {
    const PlainStream s = MakePlainStream([&](uint32_t bound) { return random() % bound; });
    SCOPED_TRACE("round " + std::to_string(round));
    const ZlibVerdict zlib = AskZlib(s.compressed);
    ASSERT_TRUE(zlib.ended) << zlib.message;
    ASSERT_EQ(zlib.output, s.inflated);
    const ZlibStreamScan scan = Scan(s.compressed);
    EXPECT_TRUE(scan.plain);
    EXPECT_EQ(scan.inflated_size, s.inflated.size());
    EXPECT_EQ(scan.stream_size, s.compressed.size());
    if (HasFailure()) break;
  }
}

// Code lengths with the given symbols at the given lengths, made complete
// with the fewest other symbols of `alphabet` (one per bit of the code space
// left, taken from `spare` on).
std::vector<uint8_t> CompleteWith(const std::vector<std::pair<int, int>>& chosen, size_t alphabet, int spare) {
  std::vector<uint8_t> lengths(alphabet, 0);
  uint32_t left = 1u << 15;
  for (const auto& [symbol, len] : chosen) {
    lengths[static_cast<size_t>(symbol)] = static_cast<uint8_t>(len);
    left -= 1u << (15 - len);
  }
  for (int bit = 14; bit >= 0; --bit) {
    if ((left >> bit & 1) == 0) continue;
    while (lengths[static_cast<size_t>(spare)] != 0) ++spare;
    lengths[static_cast<size_t>(spare)] = static_cast<uint8_t>(15 - bit);
  }
  return lengths;
}

TEST(ZlibStreamScanTest, CodesAtTheEdgesOfTheWalksLookupsAreReadAsZlibReadsThem) {
  // Past the first 32 KiB of output one lookup of 12 bits gives a literal,
  // two literals, or a length with its extra bits and, when its code fits
  // too, the distance code; else one of 10 bits gives the distance code.
  // Codes that just fit, codes a bit too long and 15-bit codes each go
  // another way, and must all take the bits zlib takes.
  struct Shape {
    std::string name;
    std::vector<std::pair<int, int>> lit;  // symbol, code length
    std::vector<std::pair<int, int>> dist;
  };
  // 'a', 258 at distance 1 and the end of the block make the first window.
  const std::vector<std::pair<int, int>> lit_base = {{'a', 3}, {285, 3}, {256, 4}};
  const Shape shapes[] = {
      {"literals of 12, 13 and 15 bits, pairs of 12 and 13",
       {{'x', 6}, {'y', 6}, {'z', 7}, {'p', 12}, {'q', 13}, {'r', 15}},
       {{0, 1}}},
      {"lengths taking 12 and 13 bits with their extra bits, and of 15",
       {{257, 12}, {258, 13}, {265, 11}, {266, 12}, {281, 7}, {282, 8}, {284, 7}, {280, 15}},
       {{0, 1}}},
      {"distance codes of 10, 11 and 15 bits", {{'x', 5}}, {{0, 1}, {29, 10}, {28, 11}, {4, 9}, {5, 15}}},
      {"copies whose length and distance codes take 12 and 13 bits together",
       {{257, 5}, {265, 5}, {284, 5}},
       {{0, 1}, {29, 7}, {28, 8}, {27, 2}}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<std::pair<int, int>> lit = lit_base;
    lit.insert(lit.end(), shape.lit.begin(), shape.lit.end());
    DeflateWriter w;
    w.DynamicBlock(true, CompleteWith(lit, 286, 0), CompleteWith(shape.dist, 30, 0));
    std::string out = "a";
    w.Literal('a');
    for (int i = 0; i < 128; ++i) w.Copy(258, 1);
    out.append(size_t{128} * 258, 'a');
    auto match = [&](int length_symbol, uint32_t length_extra, int dist_symbol, uint32_t dist_extra) {
      w.Match(length_symbol, length_extra, dist_symbol, dist_extra);
      const size_t length = static_cast<size_t>(DeflateWriter::kLengthBase[length_symbol - 257]) + length_extra;
      const size_t distance = static_cast<size_t>(DeflateWriter::kDistBase[dist_symbol]) + dist_extra;
      for (size_t k = 0; k < length; ++k) out += out[out.size() - distance];
    };
    std::vector<int> literals, length_symbols, dist_symbols;
    for (const auto& [symbol, len] : shape.lit) (symbol < 256 ? literals : length_symbols).push_back(symbol);
    for (const auto& [symbol, len] : shape.dist) dist_symbols.push_back(symbol);
    for (int first : literals) {
      w.Literal(static_cast<uint8_t>(first));
      out += static_cast<char>(first);
      for (int second : literals) {
        w.Literal(static_cast<uint8_t>(first));
        w.Literal(static_cast<uint8_t>(second));
        out += static_cast<char>(first);
        out += static_cast<char>(second);
      }
    }
    // Every value of the extra bits at both ends, 284's last value left out
    // (zlib reads it as 258, others differently).
    length_symbols.push_back(285);
    for (int s : length_symbols) {
      const uint32_t top = (1u << DeflateWriter::kLengthExtra[s - 257]) - 1;
      for (uint32_t extra : {0u, s == 284 ? top - 1 : top}) {
        for (int d : dist_symbols) {
          for (uint32_t dist_extra : {0u, (1u << DeflateWriter::kDistExtra[d]) - 1}) {
            match(s, extra, d, dist_extra);
            w.Literal('a');
            out += 'a';
          }
        }
      }
    }
    w.End();
    const std::string stream = w.Finish(out);
    const ZlibVerdict zlib = AskZlib(stream);
    ASSERT_TRUE(zlib.ended) << zlib.message;
    ASSERT_EQ(zlib.output, out);
    const ZlibStreamScan scan = Scan(stream);
    EXPECT_TRUE(scan.plain);
    EXPECT_EQ(scan.inflated_size, out.size());
    EXPECT_EQ(scan.stream_size, stream.size());
  }
}

TEST(ZlibStreamScanTest, StreamCutAnywhereIsNotPlainAndNothingOutsideIsRead) {
  // Several small blocks, so that cuts fall near the ends of blocks too.
  const std::string whole = Deflate(SampleText(5000) + RandomBytes(300) + SampleText(5000, 4), 6, Z_FIXED);
  for (size_t length = 0; length < whole.size(); ++length) {
    // A copy of exactly the bytes kept, so that a read past them shows
    // under the address sanitizer.
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    const ZlibStreamScan scan = ScanZlibStream(cut.data(), cut.size());
    EXPECT_FALSE(scan.plain) << "cut at " << length;
    // No block counts as plain when it ends in what is not there.
    EXPECT_LE(scan.plain_size, AskZlib(whole.substr(0, length)).output.size()) << "cut at " << length;
  }
}

TEST(ZlibStreamScanTest, PlainDamagedStreamsAreInflatedByZlibToTheSizeFound) {
  // Whatever the damage, a stream the walk calls plain is one zlib inflates
  // to the size the walk found, failing at most on the check value.
  const std::vector<std::string> bases = {Deflate(SampleText(60000), 6), Deflate(RandomBytes(20000), 1),
                                          Deflate(SampleText(20000), 6, Z_FIXED), Deflate(SampleText(9000), 0)};
  std::mt19937 random(1215);
  int plain = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = bases[static_cast<size_t>(round) % bases.size()];
    const size_t at = 2 + random() % (damaged.size() - 2);
    damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8)));
    const ZlibStreamScan scan = Scan(damaged);
    if (!scan.plain) continue;
    ++plain;
    const ZlibVerdict zlib = AskZlib(damaged);
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_TRUE(zlib.ended || zlib.message == "incorrect data check") << zlib.message;
    EXPECT_EQ(zlib.output.size(), scan.inflated_size);
    if (HasFailure()) break;
  }
  EXPECT_GT(plain, 0);  // some damage (in stored bytes, literals) keeps a stream plain
}

TEST(ZlibStreamScanTest, AStopEndsTheWalk) {
  const std::string stream = Deflate(SampleText(300000), 6);
  const RefPtr<Cancellation> stop = MakeRef<Cancellation>();
  stop->Cancel(nullptr);
  const ZlibStreamScan none =
      ScanZlibStream(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), stop.get());
  EXPECT_FALSE(none.plain);
  EXPECT_EQ(none.plain_size, 0u);
}

// Bytes that come in as the walk asks for them: each wait lets in what it
// asks for and a random number more. Until then a byte holds its complement,
// so that a walk that read it early would see something else. Past the
// stream there are more bytes, which come in as well but are none of it.
class TrickleFeed : public ZlibScanFeed {
 public:
  TrickleFeed(const std::string& stream, const std::string& after, uint32_t seed)
      : real_(stream + after), bytes_(real_.size()), size_(stream.size()), random_(seed) {
    for (size_t i = 0; i < real_.size(); ++i) bytes_[i] = static_cast<uint8_t>(~real_[i]);
  }
  const uint8_t* Data() const { return bytes_.data(); }

  size_t WaitFor(size_t end) override {
    EXPECT_LE(end, size_);
    const size_t to = std::min(real_.size(), std::max(in_, end + random_() % 3000));
    for (; in_ < to; ++in_) bytes_[in_] = static_cast<uint8_t>(real_[in_]);
    return in_;
  }
  bool MayGoOn(size_t at) override {
    EXPECT_LE(at, in_);
    return true;
  }
  void BlocksPlain(uint64_t end_bit, uint64_t out, bool last) override {
    EXPECT_LE(end_bit, uint64_t{in_} * 8);
    if (!boundaries.empty()) {
      EXPECT_GT(end_bit, boundaries.back().bit);
      EXPECT_GE(out, boundaries.back().out);
      EXPECT_FALSE(boundaries.back().last);
    }
    boundaries.push_back({end_bit, out, last});
  }

  struct Boundary {
    uint64_t bit, out;
    bool last;
  };
  std::vector<Boundary> boundaries;

 private:
  const std::string real_;
  std::vector<uint8_t> bytes_;
  const size_t size_;
  size_t in_ = 0;
  std::mt19937 random_;
};

TEST(ZlibStreamScanTest, BytesStillArrivingGiveTheVerdictOfBytesInMemory) {
  // Whole, crafted, hand-written, damaged and cut streams, followed by the
  // rest of a longer stream: walked as their bytes come in, each block is
  // judged only on bytes that are in, and the verdict is the one the bytes
  // in memory give.
  std::vector<std::string> streams = {"", Deflate("", 6), Deflate(SampleText(200000), 6),
                                      Deflate(SampleText(150000), 1, Z_FIXED), Deflate(RandomBytes(100000), 0)};
  for (const Crafted& c : CraftedStreams(SampleText(70000))) streams.push_back(c.stream);
  std::mt19937 random(77);
  for (int i = 0; i < 40; ++i) {
    std::string s = MakePlainStream([&](uint32_t bound) { return random() % bound; }).compressed;
    streams.push_back(s.substr(0, s.size() - random() % 8));
    const size_t flip = 2 + random() % (s.size() - 2);
    s[flip] = static_cast<char>(s[flip] ^ (1 << (random() % 8)));
    streams.push_back(s);
  }
  const std::string whole = Deflate(SampleText(100000, 2), 6);
  for (size_t cut = 0; cut < whole.size(); cut += 997) streams.push_back(whole.substr(0, cut));
  // Streams of several MiB, whole and with damage in the one or other
  // block; in one, a block of 3 MiB reaches far past the bytes a walk waits
  // for ahead of a block.
  const std::string noise = RandomBytes(size_t{3} << 20, 11);
  // Literal 0 has the one-bit code, so that zeros past the bytes in read as
  // literals until the walk gives up on them.
  std::vector<uint8_t> lit(286, 9);
  lit[0] = 1;
  std::fill(lit.begin() + 228, lit.end(), 10);
  DeflateWriter one_block;
  one_block.DynamicBlock(true, lit, CompleteDist());
  one_block.Literals(noise);
  one_block.End();
  for (const std::string& big : {Deflate(SampleText(size_t{12} << 20, 3), 6), one_block.Finish(noise)}) {
    streams.push_back(big);
    for (int i = 0; i < 6; ++i) {
      std::string damaged = big;
      const size_t flip = 2 + random() % (damaged.size() - 2);
      damaged[flip] = static_cast<char>(damaged[flip] ^ (1 << (random() % 8)));
      streams.push_back(damaged);
    }
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    const std::string& stream = streams[i];
    const ZlibStreamScan expected = Scan(stream);
    TrickleFeed feed(stream, whole, static_cast<uint32_t>(i));
    const ZlibStreamScan scan = ScanZlibStream(feed.Data(), stream.size(), nullptr, &feed);
    EXPECT_EQ(scan.plain, expected.plain);
    EXPECT_EQ(scan.plain_size, expected.plain_size);
    EXPECT_EQ(scan.inflated_size, expected.inflated_size);
    EXPECT_EQ(scan.stream_size, expected.stream_size);
    EXPECT_EQ(scan.check_value, expected.check_value);
    // Every block found plain was told, the final one as such.
    if (expected.plain_size > 0 || expected.plain) {
      ASSERT_FALSE(feed.boundaries.empty());
      EXPECT_EQ(feed.boundaries.back().out, expected.plain_size);
      EXPECT_TRUE(feed.boundaries.back().last || !expected.plain);
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tarnwick
