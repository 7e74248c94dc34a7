#ifndef TARNWICK_TESTS_RECEIVER_CRAFTED_STREAMS_H_
#define TARNWICK_TESTS_RECEIVER_CRAFTED_STREAMS_H_

// zlib streams in odd forms, each after an optional lead of ordinary blocks,
// so that the odd block comes early or late in the output: forms no
// compressor writes, and forms zlib takes that only some compressors write.

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/receiver/deflate_writer.h"

namespace tarnwick::testing {

// Code lengths: literals 0-255 of 9 bits (half the code space), then the
// given lengths for 256 on.
inline std::vector<uint8_t> LitLengths(const std::vector<uint8_t>& from_256) {
  std::vector<uint8_t> lengths(256 + from_256.size(), 9);
  for (size_t i = 0; i < from_256.size(); ++i) lengths[256 + i] = from_256[i];
  return lengths;
}
// A complete literal/length code: 256-285 fill the other half with 2 codes
// of 5 bits and 28 of 6.
inline std::vector<uint8_t> CompleteLit() {
  std::vector<uint8_t> from_256(30, 6);
  from_256[0] = from_256[1] = 5;
  return LitLengths(from_256);
}
// A complete distance code of the 30 symbols a dynamic block may declare.
inline std::vector<uint8_t> CompleteDist() {
  // Filled, then set: g++ 12 at -O3 raises a false -Warray-bounds on growing
  // a two-element vector.
  std::vector<uint8_t> dist(30, 5);
  dist[0] = dist[1] = 4;
  return dist;
}

struct Crafted {
  std::string name;
  std::string stream;
  bool zlib_ends;  // whether zlib inflates it to its end (then checking the sum)
  // The output of the blocks before the odd part (none with an odd header).
  size_t plain_lead = 0;
  // A form every correct inflater reads as zlib does, which the walk takes.
  // Such a block is followed by a final block, which is plain too; the odd
  // part ends at output `odd_end`.
  bool plain = false;
  size_t odd_end = 0;
};

// Every case starts with `lead` in stored blocks, which are plain.
inline std::vector<Crafted> CraftedStreams(const std::string& lead = "") {
  auto start = [&lead] {
    DeflateWriter w;
    for (size_t at = 0; at < lead.size(); at += 65535) w.StoredBlock(false, lead.substr(at, 65535));
    return w;
  };
  std::vector<Crafted> cases;
  const std::vector<uint8_t> dist = CompleteDist();
  std::vector<uint8_t> dist_incomplete(30, 5);  // 30 of 32 five-bit codes
  std::vector<uint8_t> lit_incomplete = LitLengths({5, 5});
  lit_incomplete.resize(286, 7);  // leaves code space unused
  std::vector<uint8_t> lit_over = CompleteLit();
  lit_over[256] = 1;  // a one-bit code on top of a complete code

  auto add = [&](std::string name, std::string stream, bool zlib_ends) {
    cases.push_back({std::move(name), std::move(stream), zlib_ends, lead.size()});
  };
  // `w` holds the odd blocks, none of them final, whose output ends the
  // stream's so far, `inflated`.
  auto add_plain = [&](std::string name, DeflateWriter& w, const std::string& inflated) {
    const std::string tail(40000, 't');
    w.StoredBlock(true, tail);
    cases.push_back({std::move(name), w.Finish(inflated + tail), true, lead.size(), true, inflated.size()});
  };
  // A dynamic block of "abcabc", then a copy from `distance` back unless 0;
  // `last` when it is to be the final block. Returns the output so far.
  auto dynamic_block = [&](DeflateWriter& w, bool last, const std::vector<uint8_t>& lit, const std::vector<uint8_t>& d,
                           int distance) {
    w.DynamicBlock(last, lit, d);
    w.Literals("abcabc");
    std::string inflated = lead + "abcabc";
    if (distance > 0) {
      w.Copy(6, distance);
      for (int i = 0; i < 6; ++i) inflated += inflated[inflated.size() - static_cast<size_t>(distance)];
    }
    w.End();
    return inflated;
  };
  auto dynamic = [&](const std::vector<uint8_t>& lit, const std::vector<uint8_t>& d, int distance) {
    DeflateWriter w = start();
    const std::string inflated = dynamic_block(w, true, lit, d, distance);
    return w.Finish(inflated);
  };
  auto plain_dynamic = [&](std::string name, const std::vector<uint8_t>& d, int distance) {
    DeflateWriter w = start();
    const std::string inflated = dynamic_block(w, false, CompleteLit(), d, distance);
    add_plain(std::move(name), w, inflated);
  };
  // A block with the fixed codes: `body` writes its symbols, whose output
  // (zlib's reading) is `inflated`.
  auto fixed = [&](auto body, const std::string& inflated) {
    DeflateWriter w = start();
    w.FixedBlock(true);
    body(w);
    w.End();
    return w.Finish(lead + inflated);
  };

  add("incomplete literal/length code", dynamic(lit_incomplete, dist, 3), false);
  add("incomplete distance code", dynamic(CompleteLit(), dist_incomplete, 3), false);
  add("over-subscribed literal/length code", dynamic(lit_over, dist, 0), false);
  plain_dynamic("lone one-bit distance code", {1}, 1);
  plain_dynamic("lone one-bit distance code for distance 5", {0, 0, 0, 0, 1}, 5);
  plain_dynamic("no distance codes", {0}, 0);
  // The free half of a lone code, or a length without distance codes: zlib
  // fails on the symbol.
  for (const auto& [name, dist_code] :
       {std::pair<std::string, std::vector<uint8_t>>{"the free code of a lone one-bit distance code", {1}},
        {"a length in a block without distance codes", {0}}}) {
    DeflateWriter w = start();
    w.DynamicBlock(true, CompleteLit(), dist_code);
    w.Literals("abc");
    w.Symbol(257);
    w.Bits(1, 1);  // the free half of the lone code
    w.End();
    add(name, w.Finish(lead + "abcabc"), false);
  }
  {
    // A block whose only literal/length code is the end of the block.
    std::vector<uint8_t> lit(257, 0);
    lit[256] = 1;
    DeflateWriter w = start();
    w.DynamicBlock(false, lit, {0});
    w.End();
    w.DynamicBlock(false, lit, {1});
    w.End();
    add_plain("lone one-bit literal/length code", w, lead);
    DeflateWriter free = start();
    free.DynamicBlock(true, lit, {1});
    free.Bits(1, 1);
    add("the free code of a lone one-bit literal/length code", free.Finish(lead), false);
  }
  {
    std::vector<uint8_t> lit = CompleteLit();
    lit[256] = 0;
    lit[257] = 4;  // keeps the code complete without an end-of-block code
    add("no end-of-block code", dynamic(lit, dist, 0), false);
  }
  // Code length repeats across the two codes' lengths: each case sends the
  // literal/length lengths up to `lit_sent`, then `repeats`, then the
  // distance lengths from `dist_from`, and copies `copy` from `distance` back
  // after `literals`.
  struct AcrossCase {
    const char* name;
    std::vector<uint8_t> dist;
    int lit_sent;
    std::vector<std::pair<int, uint32_t>> repeats;
    size_t dist_from;
    std::string literals;
    int copy, distance;
    std::string inflated;
  };
  const std::vector<uint8_t> across_lit = CompleteLit();  // 281-285 are 6
  const AcrossCase across[] = {
      // Six more 6s (281-285 and distance 0), then three (distances 1-3).
      {"a repeat across the literal/length and distance lengths",
       {6, 6, 6, 6, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
       280,
       {{16, 3}, {16, 0}},
       4,
       "abcabc",
       6,
       3,
       "abcabcabcabc"},
      // Distances 0-2 repeat the last literal/length length; 3-5 are unused.
      {"a repeat that takes the last literal/length length across",
       {6, 6, 6, 0, 0, 0, 6, 4, 3, 2, 1},
       285,
       {{16, 0}, {17, 0}},
       6,
       "abcd",
       8,
       2,
       "abcdcdcdcdcd"},
  };
  for (const AcrossCase& c : across) {
    std::vector<std::pair<int, uint32_t>> sequence;
    for (int symbol = 0; symbol <= c.lit_sent; ++symbol) {
      sequence.push_back({across_lit[static_cast<size_t>(symbol)], 0});
    }
    sequence.insert(sequence.end(), c.repeats.begin(), c.repeats.end());
    for (size_t i = c.dist_from; i < c.dist.size(); ++i) sequence.push_back({c.dist[i], 0});
    DeflateWriter w = start();
    w.DynamicBlockSent(false, across_lit, c.dist, sequence);
    w.Literals(c.literals);
    w.Copy(c.copy, c.distance);
    w.End();
    add_plain(c.name, w, lead + c.inflated);
  }
  add("length 284 with all extra bits",
      fixed(
          [](DeflateWriter& w) {
            w.Literal('z');
            w.Match(284, 31, 0, 0);
          },
          std::string(259, 'z')),
      true);
  add("literal/length symbol 286",
      fixed(
          [](DeflateWriter& w) {
            w.Literal('a');
            w.Symbol(286);
          },
          "a"),
      false);
  add("distance symbol 30",
      fixed(
          [](DeflateWriter& w) {
            w.Literals("abc");
            w.Match(257, 0, 30, 0);
          },
          "abcabc"),
      false);
  if (lead.empty()) {
    add("distance before the start",
        fixed(
            [](DeflateWriter& w) {
              w.Literals("abc");
              w.Copy(3, 4);
            },
            "abc"),
        false);
  }
  {
    const std::string hello = "hello, hello, hello";
    DeflateWriter w = start();
    w.StoredBlockWithLengths(true, hello, hello.size(), hello.size());
    add("stored lengths that do not match", w.Finish(lead + hello), false);
  }
  {
    DeflateWriter w = start();
    w.Bits(1, 1);
    w.Bits(3, 2);
    add("block type 3", w.Finish(lead), false);
  }
  {
    DeflateWriter w = start();
    w.Bits(1, 1);
    w.Bits(2, 2);
    w.Bits(287 - 257, 5);  // 287 literal/length codes declared
    w.Bits(0, 5);
    w.Bits(0, 4);
    add("too many literal/length codes", w.Finish(lead), false);
  }
  {
    DeflateWriter w = start();
    w.FixedBlock(true);
    w.Literals("abc");
    w.End();
    std::string stream = w.Finish(lead + "abc");
    stream[0] = 0x68;  // a 16 KiB window, which zlib takes
    stream[1] = static_cast<char>(0x80 + (31 - 0x6880 % 31) % 31);
    cases.push_back({"a smaller window", stream, true, 0});
  }
  return cases;
}

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_RECEIVER_CRAFTED_STREAMS_H_
