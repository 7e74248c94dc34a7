#ifndef TARNWICK_TESTS_RECEIVER_RANDOM_PLAIN_STREAM_H_
#define TARNWICK_TESTS_RECEIVER_RANDOM_PLAIN_STREAM_H_

// Builds zlib streams that are plain (complete codes or the two incomplete
// forms zlib takes, valid symbols, copies within the output) but otherwise as
// arbitrary as the choices make them: stored, fixed and dynamic blocks, codes
// of any shape up to 15 bits, a lone one-bit distance code or none, code
// lengths sent with or without repeats, which may run from one code's
// lengths into the other's, literals and copies from anywhere in the window. It works out what they inflate to as it
// writes them.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/receiver/deflate_writer.h"

namespace tarnwick::testing {

struct PlainStream {
  std::string compressed;
  std::string inflated;
};

// `choose(bound)` returns a number below `bound` (0 when bound is 0 or 1).
template <typename Choose>
PlainStream MakePlainStream(Choose&& choose) {
  constexpr const int* kLengthBase = DeflateWriter::kLengthBase;
  constexpr const int* kLengthExtra = DeflateWriter::kLengthExtra;
  constexpr const int* kDistBase = DeflateWriter::kDistBase;
  constexpr const int* kDistExtra = DeflateWriter::kDistExtra;
  auto pick = [&](uint32_t bound) { return bound <= 1 ? 0u : static_cast<uint32_t>(choose(bound)) % bound; };

  // Code lengths for the symbols in `used` (at least two) that make a
  // complete code: a tree grown by splitting random leaves.
  auto complete_code = [&](const std::vector<int>& used, size_t alphabet) {
    std::vector<uint8_t> depths = {1, 1};
    while (depths.size() < used.size()) {
      size_t at = pick(static_cast<uint32_t>(depths.size()));
      while (depths[at] >= 15) at = (at + 1) % depths.size();
      const uint8_t depth = static_cast<uint8_t>(depths[at] + 1);
      depths[at] = depth;
      depths.push_back(depth);
    }
    std::vector<uint8_t> lengths(alphabet, 0);
    for (size_t i = 0; i < used.size(); ++i) {
      const size_t j = i + pick(static_cast<uint32_t>(used.size() - i));
      std::swap(depths[i], depths[j]);
      lengths[static_cast<size_t>(used[i])] = depths[i];
    }
    return lengths;
  };

  // The code lengths as sent: each as it is, or runs as repeats, which stay
  // within their own code or run on as the lengths are one sequence.
  auto length_sequence = [&](const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist) {
    std::vector<std::pair<int, uint32_t>> sequence;
    std::vector<std::vector<uint8_t>> parts = {lit, dist};
    if (pick(2)) {
      parts[0].insert(parts[0].end(), dist.begin(), dist.end());
      parts.pop_back();
    }
    for (const std::vector<uint8_t>& lengths : parts) {
      for (size_t i = 0; i < lengths.size();) {
        size_t run = 1;
        while (i + run < lengths.size() && lengths[i + run] == lengths[i]) ++run;
        if (lengths[i] == 0 && run >= 3 && pick(2)) {
          const size_t take = std::min<size_t>(run, run >= 11 ? 138 : 10);
          if (take >= 11) {
            sequence.push_back({18, static_cast<uint32_t>(take - 11)});
          } else {
            sequence.push_back({17, static_cast<uint32_t>(take - 3)});
          }
          i += take;
        } else if (lengths[i] != 0 && run >= 4 && pick(2)) {
          const size_t take = std::min<size_t>(run - 1, 6);
          sequence.push_back({lengths[i], 0});
          sequence.push_back({16, static_cast<uint32_t>(take - 3)});
          i += 1 + take;
        } else {
          sequence.push_back({lengths[i], 0});
          ++i;
        }
      }
    }
    return sequence;
  };

  DeflateWriter w;
  std::string out;
  const uint32_t blocks = 1 + pick(4);
  for (uint32_t b = 0; b < blocks; ++b) {
    const bool last = b + 1 == blocks;
    const uint32_t type = pick(3);
    if (type == 0) {
      std::string bytes(pick(300), '\0');
      for (char& c : bytes) c = static_cast<char>(pick(256));
      w.StoredBlock(last, bytes);
      out += bytes;
      continue;
    }
    std::vector<uint8_t> lit_lengths, dist_lengths;
    if (type == 1) {
      w.FixedBlock(last);
      lit_lengths.assign(286, 1);  // every symbol has a code
      dist_lengths.assign(30, 1);
    } else {
      // Literals from a few or many values, 256, some lengths; 2-30 distances.
      std::vector<int> lit_used = {256};
      const uint32_t literal_span = 1 + pick(256);
      const uint32_t literal_base = pick(257 - literal_span);
      for (uint32_t v = 0; v < literal_span; ++v) {
        if (v == 0 || pick(4) != 0) lit_used.push_back(static_cast<int>(literal_base + v));
      }
      for (int s = 257; s < 286; ++s) {
        if (pick(3) == 0) lit_used.push_back(s);
      }
      std::vector<int> dist_used;
      for (int s = 0; s < 30; ++s) {
        if (pick(3) == 0) dist_used.push_back(s);
      }
      if (dist_used.empty()) dist_used.push_back(static_cast<int>(pick(30)));
      std::sort(lit_used.begin(), lit_used.end());
      lit_lengths = complete_code(lit_used, static_cast<size_t>(std::max(257, lit_used.back() + 1)));
      const uint32_t dist_shape = pick(8);
      if (dist_shape == 0) {
        dist_lengths = {0};  // no distance code: only literals
      } else if (dist_shape == 1) {
        dist_lengths.assign(static_cast<size_t>(dist_used[0]) + 1, 0);
        dist_lengths.back() = 1;  // a lone one-bit code
      } else {
        if (dist_used.size() == 1) dist_used.push_back((dist_used[0] + 1 + static_cast<int>(pick(29))) % 30);
        std::sort(dist_used.begin(), dist_used.end());
        dist_lengths = complete_code(dist_used, static_cast<size_t>(dist_used.back()) + 1);
      }
      w.DynamicBlockSent(last, lit_lengths, dist_lengths, length_sequence(lit_lengths, dist_lengths));
    }
    std::vector<int> literals, lengths, distances;
    for (size_t s = 0; s < lit_lengths.size(); ++s) {
      if (lit_lengths[s] == 0) continue;
      if (s < 256) literals.push_back(static_cast<int>(s));
      if (s > 256) lengths.push_back(static_cast<int>(s));
    }
    for (size_t s = 0; s < dist_lengths.size(); ++s) {
      if (dist_lengths[s] != 0) distances.push_back(static_cast<int>(s));
    }
    const uint32_t symbols = pick(400);
    for (uint32_t i = 0; i < symbols; ++i) {
      // A copy when a used distance code reaches no further back than the
      // output goes; a literal otherwise.
      if (!lengths.empty() && !distances.empty() && pick(2)) {
        const int d = distances[pick(static_cast<uint32_t>(distances.size()))];
        if (kDistBase[d] <= static_cast<int>(out.size())) {
          const int l = lengths[pick(static_cast<uint32_t>(lengths.size()))];
          uint32_t length_extra = pick(1u << kLengthExtra[l - 257]);
          if (l == 284 && length_extra == 31) length_extra = 30;
          const int reach = std::min(static_cast<int>(out.size()) - kDistBase[d], (1 << kDistExtra[d]) - 1);
          const uint32_t dist_extra = pick(static_cast<uint32_t>(reach) + 1);
          w.Match(l, length_extra, d, dist_extra);
          const size_t distance = static_cast<size_t>(kDistBase[d]) + dist_extra;
          const int length = kLengthBase[l - 257] + static_cast<int>(length_extra);
          for (int k = 0; k < length; ++k) out += out[out.size() - distance];
          continue;
        }
      }
      if (literals.empty()) break;
      const int v = literals[pick(static_cast<uint32_t>(literals.size()))];
      w.Literal(static_cast<uint8_t>(v));
      out += static_cast<char>(v);
    }
    w.End();
  }
  return {w.Finish(out), out};
}

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_RECEIVER_RANDOM_PLAIN_STREAM_H_
