/*
 * Checks the streams the inflater self-test runs on, and the self-test itself. The edge streams
 * are built a second time here with DeflateWriter, keyed by name, and compared byte for byte with
 * those SelfTestStreams returns; zlib and ScanZlibStream then each judge the same bytes. The later
 * tests turn to the verdict: the available back ends have to pass, while a zlib wrapper made to go
 * wrong on one plain stream has to be caught.
 */
#include "receiver/inflater_self_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "receiver/zlib_stream_scan.h"
#include "tests/receiver/crafted_streams.h"
#include "tests/receiver/deflate_writer.h"
#include "tests/receiver/zlib_samples.h"

namespace tarnwick {
namespace {

using testing::AskZlib;
using testing::CompleteDist;
using testing::CompleteLit;
using testing::DeflateWriter;
using testing::LitLengths;

std::string AsString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Each edge case written out symbol by symbol, and what zlib makes of it.
struct Edge {
  // The whole stream as Finish returns it, compared byte for byte.
  std::string stream;
  bool zlib_ends;
};

// The keys must match the names SelfTestStreams uses, as the lookup in the first test goes by name
// alone.
std::map<std::string, Edge> EdgesWrittenOut() {
  // Wraps the symbols body writes in one final fixed-code block. For a stream that breaks off,
  // inflated is just the output ahead of the bad symbol.
  auto fixed = [](auto body, const std::string& inflated) {
    DeflateWriter w;
    w.FixedBlock(true);
    body(w);
    w.End();
    return w.Finish(inflated);
  };
  std::map<std::string, Edge> edges;
  {
    std::vector<uint8_t> lit = LitLengths({5, 5});
    // Codes of 7 bits fill the table up to symbol 285. zlib checks the whole set of lengths when
    // it reads the block header, so it refuses the stream though the text needs only codes that
    // are present.
    lit.resize(286, 7);
    DeflateWriter w;
    w.DynamicBlock(true, lit, CompleteDist());
    w.Literals("abcabc");
    w.End();
    edges["an incomplete code used only in its present part"] = {w.Finish("abcabc"), false};
  }
  {
    DeflateWriter w;
    w.DynamicBlock(true, CompleteLit(), {1});
    w.Literals("abcabc");
    // Six bytes from distance 1 repeat the last c, so 6 + 6 gives the 12 bytes passed to Finish.
    w.Copy(6, 1);
    w.End();
    edges["a lone one-bit distance code"] = {w.Finish("abcabccccccc"), true};
  }
  // Symbol 284 starts at length 227, so extra bits 30 give 257 and 31 give 258; the z written
  // first makes that 258 and 259 bytes in all.
  for (const auto& [extra, name] :
       {std::pair{31u, "length 284 with all extra bits"}, std::pair{30u, "length 284 with extra bits 30"}}) {
    // zlib reads 284 with all extra bits as 258.
    const std::string inflated(extra == 31 ? 259 : 258, 'z');
    // A plain copy, because C++17 does not let a lambda capture a structured binding.
    const uint32_t bits = extra;
    edges[name] = {fixed(
                       [bits](DeflateWriter& w) {
                         w.Literal('z');
                         w.Match(284, bits, 0, 0);
                       },
                       inflated),
                   true};
  }
  edges["a distance one past the start"] = {fixed(
                                                [](DeflateWriter& w) {
                                                  w.Literals("abc");
                                                  // Only three bytes are out, so distance 4 points
                                                  // before the first of them.
                                                  w.Copy(3, 4);
                                                },
                                                "abc"),
                                            false};
  edges["a distance to the start"] = {fixed(
                                          [](DeflateWriter& w) {
                                            w.Literals("abc");
                                            // The furthest valid distance after three bytes, the
                                            // accepted neighbour of the case above.
                                            w.Copy(3, 3);
                                          },
                                          "abcabc"),
                                      true};
  edges["symbol 286 of the fixed code"] = {fixed(
                                               [](DeflateWriter& w) {
                                                 w.Literal('a');
                                                 // The fixed code assigns bits to 286, but the symbol
                                                 // may not occur in data.
                                                 w.Symbol(286);
                                               },
                                               "a"),
                                           false};
  edges["symbol 285 of the fixed code"] = {fixed(
                                               [](DeflateWriter& w) {
                                                 w.Literal('a');
                                                 // Symbol 285 is length 258 with no extra bits; with
                                                 // the a before it, 259 bytes.
                                                 w.Match(285, 0, 0, 0);
                                               },
                                               std::string(259, 'a')),
                                           true};
  return edges;
}

TEST(InflaterSelfTestTest, EachEdgeIsTheFormItNamesAndTheWalkGivesItsVerdict) {
  const std::map<std::string, Edge> edges = EdgesWrittenOut();
  // Counts the matches, so that an edge missing from SelfTestStreams or renamed there fails at the
  // end instead of being passed over.
  size_t written_out = 0;
  for (const SelfTestStream& stream : SelfTestStreams()) {
    SCOPED_TRACE(stream.name);
    const std::string bytes = AsString(stream.bytes);
    const auto edge = edges.find(stream.name);
    const testing::ZlibVerdict zlib = AskZlib(bytes);
    if (edge != edges.end()) {
      ++written_out;
      EXPECT_EQ(bytes, edge->second.stream);
      EXPECT_EQ(zlib.ended, edge->second.zlib_ends) << zlib.message;
    } else {
      EXPECT_TRUE(zlib.ended) << zlib.message;  // the ordinary stream, longer than a window
      EXPECT_GT(zlib.output.size(), size_t{32768});
    }
    const ZlibStreamScan scan = ScanZlibStream(stream.bytes.data(), stream.bytes.size());
    EXPECT_EQ(scan.plain, stream.plain);
    // The sizes are compared only for a plain stream.
    if (scan.plain) {
      EXPECT_EQ(scan.inflated_size, zlib.output.size());
    }
  }
  EXPECT_EQ(written_out, edges.size());
}

TEST(InflaterSelfTestTest, EveryBackEndBuiltInPasses) {
  for (InflaterKind kind : AvailableInflaters()) {
    SCOPED_TRACE(InflaterName(kind));
    // Checks the self-test both through a factory passed in and through the lookup by kind.
    EXPECT_TRUE(SelfTestPasses([kind] { return MakeRawInflater(kind); }));
    EXPECT_TRUE(BackEndPassesSelfTest(kind));
  }
}

// A bare zlib inflater that reads one stream, given by its deflate data's
// first bytes, otherwise: it fails on it, or changes a byte of its output.
class OddBackEnd : public Inflater {
 public:
  enum class Fault { kFails, kChangesAByte };
  OddBackEnd(std::vector<uint8_t> start, Fault fault)
      : zlib_(MakeRawInflater(InflaterKind::kZlib)), start_(std::move(start)), fault_(fault) {}

  Status Inflate(InflateBuffers& io) override {
    // Decided before zlib runs, since Inflate moves next_in. The size test comes first to keep
    // std::equal within the input.
    const bool odd = io.avail_in >= start_.size() && std::equal(start_.begin(), start_.end(), io.next_in);
    uint8_t* out = io.next_out;
    const Status status = zlib_->Inflate(io);
    if (!odd) return status;
    if (fault_ == Fault::kFails) return Status::kFailed;
    // Flips the low bit of the first byte this call wrote, if it wrote one; status and length stay
    // as zlib gave them, so only a comparison of the output can notice.
    if (io.next_out > out) *out ^= 1;
    return status;
  }
  bool Reset() override { return zlib_->Reset(); }

 private:
  std::unique_ptr<Inflater> zlib_;
  std::vector<uint8_t> start_;
  Fault fault_;
};

TEST(InflaterSelfTestTest, ABackEndThatReadsAnyPlainEdgeOtherwiseFails) {
  const std::vector<SelfTestStream> streams = SelfTestStreams();
  for (const SelfTestStream& stream : streams) {
    // The faults are tried on plain streams only.
    if (!stream.plain) continue;
    // The deflate data between header and trailer, up to enough of it to
    // tell the streams apart.
    const std::vector<uint8_t> start(
        stream.bytes.begin() + 2,
        stream.bytes.begin() + static_cast<long>(std::min<size_t>(8, stream.bytes.size() - 4)));
    for (OddBackEnd::Fault fault : {OddBackEnd::Fault::kFails, OddBackEnd::Fault::kChangesAByte}) {
      SCOPED_TRACE(stream.name + (fault == OddBackEnd::Fault::kFails ? ", failing" : ", changing a byte"));
      // Each call builds a new back end with its own copy of start, leaving start intact for the
      // next fault.
      EXPECT_FALSE(SelfTestPasses([&] { return std::make_unique<OddBackEnd>(start, fault); }));
    }
  }
}

}  // namespace
}  // namespace tarnwick
