// Feeds the same compressed bytes to the inflating stream once with zlib and
// once with each other back end, and requires every observable result to be
// the same: what each read returns, every failure with its class and message,
// whether the stream has ended, the position, and where the source is left.
// Every test runs twice: on bytes in memory, and on bytes that arrive in
// pieces of any size and at any pace while they are read (given back as they
// are used), where zlib too is held against zlib on the bytes in memory.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "protocol/exceptions.h"
#include "protocol/memory_stream.h"
#include "receiver/decompression_stream.h"
#include "receiver/inflater.h"
#include "tests/receiver/arriving_bytes.h"
#include "tests/receiver/crafted_streams.h"
#include "tests/receiver/deflate_writer.h"
#include "tests/receiver/random_plain_stream.h"
#include "tests/receiver/zlib_samples.h"

namespace tarnwick {
namespace {

using testing::Crafted;
using testing::CraftedStreams;
using testing::Deflate;
using testing::RandomBytes;
using testing::SampleText;

// One step a reader takes: a read of `count` bytes (`times` times over), a
// skip forward, or a rewind.
struct Step {
  enum Kind { kRead, kSkip, kRewind } kind;
  int32_t count = 0;
  int times = 1;
};

// Reads of one size until a read comes up short (at most `limit` reads).
std::vector<Step> ReadsOf(int32_t size, int limit = 1 << 30) { return {{Step::kRead, size, limit}}; }

// Everything a reader can see.
struct Trace {
  std::vector<std::string> events;
  bool ended = false;
  int64_t position = 0;
  int64_t source_after = 0;
  InflaterKind active = InflaterKind::kZlib;
  InflaterKind active_after_first_read = InflaterKind::kZlib;

  // Before the end, how much input has been taken in depends on how far a
  // back end reads ahead, so where the source is left counts only after it.
  bool operator==(const Trace& o) const {
    return events == o.events && ended == o.ended && position == o.position &&
           (!ended || source_after == o.source_after);
  }
};

std::ostream& operator<<(std::ostream& out, const Trace& t) {
  out << t.events.size() << " events, ended " << t.ended << ", position " << t.position << ", source after "
      << t.source_after;
  for (size_t i = 0; i < t.events.size() && i < 6; ++i) out << "\n  " << t.events[i].substr(0, 60);
  return out;
}

// A memory stream that hands out at most `piece` bytes per read, which puts
// the edges of the inflater's input refills where a test wants them.
class PieceStream : public TMemoryStream {
 public:
  explicit PieceStream(int32_t piece) : piece_(piece) {}
  int32_t Read(void* buffer, int32_t count) override {
    return TMemoryStream::Read(buffer, piece_ > 0 && count > piece_ ? piece_ : count);
  }

 private:
  int32_t piece_;
};

// Where the compressed bytes sit: after `prefix`, read `piece` bytes at a
// time (0: a plain memory stream, which hands out as many as asked).
struct Source {
  std::string prefix;
  int32_t piece = 0;
};

// Runs `steps` over the compressed bytes, the stream starting after the
// prefix. A read that comes up short ends the run, as does a third failure.
// With `arrival`, the bytes arrive as it says (and `where.piece` is not
// used); they are given back as they are used unless a step rewinds.
Trace RunSteps(const Source& where, const std::string& compressed, InflaterKind kind, const std::vector<Step>& steps,
               const testing::Arrival* arrival = nullptr) {
  const std::string& prefix = where.prefix;
  const std::string all = prefix + compressed;
  std::unique_ptr<TMemoryStream> owner;
  std::unique_ptr<testing::ArrivingBytes> arriving;
  if (arrival) {
    arriving = std::make_unique<testing::ArrivingBytes>(all, *arrival);
  } else {
    owner = where.piece > 0 ? std::make_unique<PieceStream>(where.piece) : std::make_unique<TMemoryStream>();
    owner->WriteBuffer(all.data(), static_cast<int32_t>(all.size()));
  }
  TMemoryStream& source = arriving ? arriving->Stream() : *owner;
  source.SetPosition(static_cast<int64_t>(prefix.size()));
  Trace trace;
  {
    // A stream that reads in pieces is read through its Read, by zlib.
    TDecompressionStream stream =
        where.piece > 0 ? TDecompressionStream(static_cast<TStream&>(source)) : TDecompressionStream(source, kind);
    const bool rewinds =
        std::any_of(steps.begin(), steps.end(), [](const Step& step) { return step.kind == Step::kRewind; });
    if (arrival && !rewinds) stream.GiveBackInput();
    std::string buffer;
    int failures = 0;
    bool short_read = false;
    for (const Step& step : steps) {
      try {
        if (step.kind == Step::kRead) {
          buffer.resize(static_cast<size_t>(step.count));
          for (int i = 0; i < step.times && !short_read; ++i) {
            int32_t n = stream.Read(buffer.data(), step.count);
            trace.events.push_back("read " + std::to_string(n) + (stream.StreamEnded() ? " ended:" : ":") +
                                   buffer.substr(0, static_cast<size_t>(n)));
            short_read = n < step.count;
            if (trace.events.size() == 1) trace.active_after_first_read = stream.ActiveInflater();
          }
          if (short_read) break;
        } else {
          int64_t at = step.kind == Step::kSkip ? stream.Seek(step.count, SeekOrigin::soCurrent)
                                                : stream.Seek(0, SeekOrigin::soBeginning);
          trace.events.push_back("seek " + std::to_string(at));
        }
      } catch (const Exception& e) {
        trace.events.push_back(std::string("failed ") + typeid(e).name() + " " + e.Message());
        if (++failures == 3) break;
      }
    }
    trace.ended = stream.StreamEnded();
    trace.position = stream.Seek(0, SeekOrigin::soCurrent);
    trace.active = stream.ActiveInflater();
  }
  trace.source_after = source.Position();
  return trace;
}

enum class Delivery { kInMemory, kArriving };

class InflaterDifferentialTest : public ::testing::TestWithParam<Delivery> {
 protected:
  void SetUp() override {
    for (InflaterKind kind : AvailableInflaters()) {
      if (kind != InflaterKind::kZlib) others_.push_back(kind);
    }
    if (others_.empty() && !Arriving()) GTEST_SKIP() << "only zlib is built in";
  }

  bool Arriving() const { return GetParam() == Delivery::kArriving; }

  // Every back end must see what zlib sees in memory. Returns the zlib trace.
  Trace ExpectSame(const std::string& compressed, const std::vector<Step>& steps, const Source& where = {}) {
    Trace reference = RunSteps(where, compressed, InflaterKind::kZlib, steps);
    for (InflaterKind kind : Arriving() ? AvailableInflaters() : others_) {
      SCOPED_TRACE(InflaterName(kind));
      testing::Arrival arrival;
      if (Arriving()) {
        arrival = testing::RandomArrival([this](size_t bound) { return random_() % bound; }, compressed.size());
      }
      SCOPED_TRACE(Arriving() ? "arriving in pieces of up to " + std::to_string(arrival.max_piece) + ", seed " +
                                    std::to_string(arrival.seed)
                              : std::string("in memory"));
      Trace other = RunSteps(where, compressed, kind, steps, Arriving() ? &arrival : nullptr);
      EXPECT_EQ(other, reference);
      last_active_ = other.active;
      first_active_ = other.active_after_first_read;
    }
    return reference;
  }

  std::vector<InflaterKind> others_;
  // Of the last back end run: which one inflated at the end, and after the
  // first read.
  InflaterKind last_active_ = InflaterKind::kZlib;
  InflaterKind first_active_ = InflaterKind::kZlib;
  std::mt19937 random_{20261216};
};

TEST_P(InflaterDifferentialTest, WholeStreamsGiveTheSameReadsAndAreTakenByTheOtherBackEnd) {
  const std::string text = SampleText(300000);
  const std::string noise = RandomBytes(150000);
  struct Case {
    const char* name;
    std::string compressed;
  };
  const Case cases[] = {
      {"empty", Deflate("", 6)},
      {"one byte", Deflate("x", 6)},
      {"text, level 6", Deflate(text, 6)},
      {"text, level 1", Deflate(text, 1)},
      {"text, level 9", Deflate(text, 9)},
      {"text, stored blocks", Deflate(text.substr(0, 100000), 0)},
      {"text, fixed codes", Deflate(text, 6, Z_FIXED)},
      {"text, no matches", Deflate(text, 6, Z_HUFFMAN_ONLY)},
      {"noise, several refills", Deflate(noise, 6)},
      {"text and noise", Deflate(text.substr(0, 70000) + noise.substr(0, 70000) + text.substr(0, 70000), 6)},
  };
  const std::vector<int32_t> sizes = {16384, 1, 1000, 65536, 1 << 20};
  for (const Case& c : cases) {
    for (int32_t size : sizes) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(size));
      // Reads of one byte are slow; a few thousand of them show enough.
      Trace t = ExpectSame(c.compressed, ReadsOf(size, size == 1 ? 3000 : 100000));
      if (size != 1) {
        EXPECT_TRUE(t.ended);
      }
      if (!others_.empty() && t.position > int64_t{2} * size) {
        // zlib reads the last block; the rest is the other back end's.
        EXPECT_EQ(first_active_, others_.back());
      }
    }
  }
}

TEST_P(InflaterDifferentialTest, RandomlyDamagedStreams) {
  const std::vector<std::string> bases = {Deflate(SampleText(120000), 6), Deflate(SampleText(120000, 3), 1),
                                          Deflate(RandomBytes(90000), 6), Deflate(SampleText(40000), 6, Z_FIXED),
                                          Deflate(SampleText(3000), 9),   Deflate(SampleText(30000), 0)};
  std::mt19937 random(20261215);
  for (int round = 0; round < 600; ++round) {
    std::string damaged = bases[static_cast<size_t>(round) % bases.size()];
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) {
      size_t at = random() % damaged.size();
      if (random() % 2) {
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8)));
      } else {
        damaged[at] = static_cast<char>(random());
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectSame(damaged, ReadsOf(16384));
    ExpectSame(damaged, ReadsOf(4000));
    if (HasFailure()) break;  // one round's report is enough
  }
}

TEST_P(InflaterDifferentialTest, OddFormsEarlyOrLate) {
  // Streams zlib rejects, or takes in a way others need not, right at the
  // start or after a long plain lead: the other back end hands the stream
  // over to zlib from the read that reaches the odd block. The odd forms
  // compressors write stay with the other back end, which reads them alike.
  for (const std::string& lead : {std::string(), SampleText(200000)}) {
    for (const Crafted& c : CraftedStreams(lead)) {
      SCOPED_TRACE(c.name + ", after " + std::to_string(lead.size()) + " bytes");
      ExpectSame(c.stream, ReadsOf(16384));
      EXPECT_EQ(last_active_, InflaterKind::kZlib);
      ExpectSame(c.stream, ReadsOf(1000));
      if (c.plain) {
        // The other back end reads the odd blocks: a first read that ends
        // past them is its own.
        const auto past = static_cast<int32_t>(c.odd_end + 1000);
        ExpectSame(c.stream, {{Step::kRead, past}, {Step::kRead, 16384, 100}});
        if (!others_.empty()) {
          EXPECT_EQ(first_active_, others_.back());
        }
      }
      if (HasFailure()) return;
    }
  }
}

TEST_P(InflaterDifferentialTest, OutputEndingWithARead) {
  // The check value is tested in the read that produces the last byte, even
  // when that byte fills the read.
  const std::string data = SampleText(size_t{4} * 16384);
  const std::string good = Deflate(data, 6);
  std::string bad_check = good;
  bad_check.back() = static_cast<char>(bad_check.back() ^ 1);
  for (const std::string* stream : {&good, static_cast<const std::string*>(&bad_check)}) {
    for (int32_t size : {16384, 8192, 4 * 16384}) {
      SCOPED_TRACE(std::string(stream == &good ? "good" : "bad") + " check, reads of " + std::to_string(size));
      ExpectSame(*stream, ReadsOf(size));
      ExpectSame(*stream, ReadsOf(size, 4 * 16384 / size));  // no read after the last byte
    }
  }
  // Literals of eight bits each put the end of the deflate data on either
  // side of the first input refill's edge; a back end that decodes ahead may
  // have met the end where zlib has not, and the other way round.
  for (int32_t size = 65528; size <= 65540; ++size) {
    std::string data(static_cast<size_t>(size), '\0');
    for (int32_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>('A' + i % 26);
    testing::DeflateWriter w;
    w.FixedBlock(true);
    w.Literals(data);
    w.End();
    const std::string stream = w.Finish(data);
    std::string bad = stream;
    bad.back() = static_cast<char>(bad.back() ^ 1);
    SCOPED_TRACE(std::to_string(size) + " fixed-code literals");
    for (const std::string* compressed : {&stream, static_cast<const std::string*>(&bad)}) {
      ExpectSame(*compressed, {{Step::kRead, 1000}, {Step::kRead, size - 1000}, {Step::kRead, 1}});
      ExpectSame(*compressed, {{Step::kRead, size - 1}, {Step::kRead, 1}, {Step::kRead, 1}});
      ExpectSame(*compressed, ReadsOf(16384));
    }
    if (HasFailure()) return;
  }
  // Stored noise puts the trailer right after the first input refill, so a
  // back end may fill the read before it has the trailer to check.
  for (int32_t size = 65536 - 30; size <= 65536; ++size) {
    const std::string stream = Deflate(RandomBytes(static_cast<size_t>(size)), 0);
    std::string bad = stream;
    bad.back() = static_cast<char>(bad.back() ^ 1);
    SCOPED_TRACE(std::to_string(size) + " stored bytes");
    ExpectSame(stream, ReadsOf(size, 1));  // whether it has ended yet, and where the source stands
    ExpectSame(bad, ReadsOf(size));
    ExpectSame(bad, ReadsOf(size, 1));
    if (HasFailure()) return;
  }
}

TEST_P(InflaterDifferentialTest, HandWrittenStreamsOfAnyShapeWholeAndDamaged) {
  // Codes of any shape, taken by the other back end up to the final block;
  // with a bit flipped, read as zlib reads them whatever the damage hits.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const testing::PlainStream s = testing::MakePlainStream([&](uint32_t bound) { return random() % bound; });
    const auto size = static_cast<int32_t>(1 + random() % 5000);
    SCOPED_TRACE("round " + std::to_string(round) + ", reads of " + std::to_string(size));
    ExpectSame(s.compressed, ReadsOf(size));
    std::string damaged = s.compressed;
    const size_t at = 2 + random() % (damaged.size() - 2);
    damaged[at] = static_cast<char>(damaged[at] ^ (1 << (random() % 8)));
    ExpectSame(damaged, ReadsOf(size));
    if (HasFailure()) return;
  }
}

TEST_P(InflaterDifferentialTest, BlocksEndingAtTheEdgeOfAnInputPiece) {
  // A block ends a little before, at or after the edge of the first or
  // second input piece (65536 bytes each), in stored or fixed-code form, and
  // a read ends with its output. Having filled the read, zlib reads on only
  // through the input it holds, so whether it meets what follows (a block
  // it rejects, the final block, a bad trailer) in this read or the next
  // depends on where the edge falls; a back end that takes over partway must
  // take its input in the same pieces.
  const std::string text = SampleText(140000, 5);
  for (size_t edge : {size_t{65536}, size_t{131072}}) {
    for (int shift = -3; shift <= 3; ++shift) {
      for (bool fixed : {false, true}) {
        testing::DeflateWriter w;
        std::string out;
        auto stored = [&](size_t n) {
          w.StoredBlock(false, text.substr(out.size(), n));
          out += text.substr(out.size(), n);
        };
        stored(100);
        // Stored blocks take 5 bytes of their own, the header 2.
        const size_t target = edge + static_cast<size_t>(static_cast<int>(fixed ? 2000 : 0) + shift);
        size_t at = 2 + 5 + out.size();
        while (target - at > 60000 + 5) {
          stored(60000);
          at += 60005;
        }
        if (!fixed) {
          stored(target - at - 5);
        } else {
          stored(target - at - 5 - 2000);
          // Literals of 8 bits, and of 9 to move the end bit by bit.
          w.FixedBlock(false);
          for (int i = 0; i < 1983 + shift; ++i) {
            const char c = static_cast<char>(i % 7 == 0 ? 0xA0 + i % 50 : 'a' + i % 26);
            w.Literal(static_cast<uint8_t>(c));
            out += c;
          }
          w.End();
        }
        const auto edge_out = static_cast<int32_t>(out.size());
        std::vector<std::pair<std::string, std::string>> endings;
        {
          testing::DeflateWriter rejected = w;
          rejected.Bits(1, 1);
          rejected.Bits(3, 2);  // block type 3
          endings.push_back({"a block of type 3", rejected.Finish(out)});
          testing::DeflateWriter final_block = w;
          final_block.FixedBlock(true);
          final_block.Literals("xyz");
          final_block.End();
          const std::string good = final_block.Finish(out + "xyz");
          endings.push_back({"a final block", good});
          std::string bad = good;
          bad.back() = static_cast<char>(bad.back() ^ 1);
          endings.push_back({"a bad trailer", bad});
          testing::DeflateWriter empty_final = w;
          empty_final.FixedBlock(true);
          empty_final.End();
          endings.push_back({"an empty final block", empty_final.Finish(out)});
        }
        for (const auto& [name, stream] : endings) {
          SCOPED_TRACE(std::string(fixed ? "fixed" : "stored") + " block ending at " + std::to_string(edge) +
                       (shift < 0 ? " - " : " + ") + std::to_string(std::abs(shift)) + ", then " + name);
          ExpectSame(stream, {{Step::kRead, edge_out}, {Step::kRead, 16384, 4}});
          ExpectSame(stream, {{Step::kRead, edge_out - 1}, {Step::kRead, 1}, {Step::kRead, 16384, 4}});
          ExpectSame(stream, {{Step::kRead, 100}, {Step::kRead, edge_out - 100}, {Step::kRead, 16384, 4}});
          if (HasFailure()) return;
        }
      }
    }
  }
}

TEST_P(InflaterDifferentialTest, ReadsAndBlocksLargerThanTheOutputKeptAtATime) {
  // Repeats compress into blocks of several MiB of output each, more than a
  // back end keeps at a time, and reads of several MiB need more than that
  // too; the stream ends, is cut inside its last block, or is damaged there.
  std::string data;
  for (int i = 0; data.size() < (size_t{10} << 20); ++i) {
    data += std::string(size_t{3} << 20, static_cast<char>('a' + i)) + SampleText(5000, i);
  }
  const std::string good = Deflate(data, 9);
  std::string bad = good;
  bad[bad.size() - 20] = static_cast<char>(bad[bad.size() - 20] ^ 0x40);
  // A final block of 2 MiB that starts with a copy from the block before:
  // zlib reads the end from the block's start on, with the output before it.
  const std::string lead = SampleText(50000);
  testing::DeflateWriter w;
  w.StoredBlock(false, lead);
  w.FixedBlock(true);
  w.Copy(258, 30000);
  w.Literal('q');
  for (int i = 0; i < 8200; ++i) w.Copy(258, 1);
  w.End();
  const std::string long_last = w.Finish(lead + lead.substr(20000, 258) + std::string(1 + 8200 * 258, 'q'));
  std::string long_last_bad = long_last;
  long_last_bad.back() = static_cast<char>(long_last_bad.back() ^ 1);
  struct Case {
    const char* name;
    std::string compressed;
  };
  const Case cases[] = {{"whole", good},
                        {"cut", good.substr(0, good.size() - 30)},
                        {"damaged", bad},
                        {"long last block", long_last},
                        {"long last block, bad trailer", long_last_bad},
                        {"long last block, cut", long_last.substr(0, long_last.size() - 100)}};
  for (const Case& c : cases) {
    for (int32_t size : {16384, 4 << 20, (3 << 20) + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(size));
      ExpectSame(c.compressed, ReadsOf(size));
      if (HasFailure()) return;
    }
  }
}

TEST_P(InflaterDifferentialTest, BlocksLongerThanTheWalkMayHold) {
  // Blocks of more compressed bytes than the walk waits for are inflated by
  // zlib from their start, so that they need not be held whole: the reads
  // are those of zlib alone, whether the block is the last or not, whole,
  // cut or damaged inside.
  std::string big(size_t{15} << 20, '\0');
  uint32_t x = 77;
  for (char& c : big) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(144 + (x >> 24) % 112);  // nine bits each
  }
  const std::string lead = SampleText(40000);
  // Written once: the literals take a while, one bit at a time. The big
  // block starts byte-aligned after the zlib header and the stored block.
  const size_t header_byte = 2 + 1 + 4 + lead.size();
  testing::DeflateWriter before_end;
  before_end.StoredBlock(false, lead);
  before_end.FixedBlock(false);
  before_end.Literals(big);
  auto stream = [&](bool big_is_last, bool damaged) {
    testing::DeflateWriter w = before_end;
    if (damaged) w.Match(257, 0, 30, 0);  // distance code 30 does not exist
    w.End();
    std::string inflated = lead + big;
    if (!big_is_last) {
      w.FixedBlock(true);
      w.Copy(258, 30000);
      w.End();
      inflated += inflated.substr(inflated.size() - 30000, 258);
    }
    std::string compressed = w.Finish(inflated);
    if (big_is_last) compressed[header_byte] = static_cast<char>(compressed[header_byte] | 1);  // BFINAL
    return compressed;
  };
  const std::string last = stream(true, false);
  ASSERT_GT(last.size(), size_t{16} << 20);
  const std::string not_last = stream(false, false);
  struct Case {
    const char* name;
    std::string compressed;
  };
  const Case cases[] = {{"the last block", last},
                        {"a block before the last", not_last},
                        {"cut inside it", not_last.substr(0, not_last.size() / 2)},
                        {"damaged at its end", stream(false, true)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSame(c.compressed, ReadsOf(16384));
    if (HasFailure()) return;
  }
}

TEST_P(InflaterDifferentialTest, StreamCutAtEveryLength) {
  // Several blocks, matches across them, and the trailer.
  const std::string data = SampleText(6000) + RandomBytes(500) + SampleText(6000, 9);
  const std::string whole = Deflate(data, 6);
  for (size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE("cut at " + std::to_string(length));
    ExpectSame(whole.substr(0, length), ReadsOf(4096));
    if (HasFailure()) break;
  }
}

TEST_P(InflaterDifferentialTest, BytesAfterTheStreamWhereverTheInputIsRefilled) {
  // What follows the stream must be left in the source however the input
  // pieces fall around the stream's end; the faster back end reads ahead.
  const std::string streams[] = {Deflate(SampleText(30000), 6), Deflate(RandomBytes(80000), 6),
                                 Deflate(SampleText(20000), 0)};
  const std::string tails[] = {"", std::string(1, '\0'), "trailing garbage", RandomBytes(70000, 3),
                               Deflate("a second stream", 6)};
  for (const std::string& compressed : streams) {
    const auto size = static_cast<int32_t>(compressed.size());
    std::vector<int32_t> pieces = {0, 1, 3, 7, 4096};
    for (int32_t before_edge = 0; before_edge <= 9; ++before_edge) pieces.push_back(size + before_edge);
    for (const std::string& tail : tails) {
      for (int32_t piece : pieces) {
        if (piece > 0 && piece < 16 && size > 10000) continue;  // tiny pieces: the short stream shows enough
        SCOPED_TRACE("stream " + std::to_string(size) + ", tail " + std::to_string(tail.size()) + ", pieces of " +
                     std::to_string(piece));
        Trace t = ExpectSame(compressed + tail, ReadsOf(16384), {"prefix", piece});
        EXPECT_TRUE(t.ended);
        EXPECT_EQ(t.source_after, static_cast<int64_t>(6 + compressed.size()));
        if (HasFailure()) return;
      }
    }
  }
}

TEST_P(InflaterDifferentialTest, HeadersTrailersAndDictionaries) {
  const std::string data = SampleText(50000);
  const std::string good = Deflate(data, 6);
  // The same deflate data under other headers: each must be judged as zlib
  // judges it (a smaller window, an impossible window, a bad check, a
  // dictionary flag, another method).
  auto with_header = [&](uint8_t cmf, uint8_t flg) {
    std::string s = good;
    s[0] = static_cast<char>(cmf);
    s[1] = static_cast<char>(flg);
    return s;
  };
  auto fixed_check = [](uint8_t cmf, uint8_t flg) {
    flg = static_cast<uint8_t>(flg & 0xE0);
    return static_cast<uint8_t>(flg + (31 - (cmf * 256 + flg) % 31) % 31);
  };
  std::vector<std::string> cases = {
      Deflate(data, 6, Z_DEFAULT_STRATEGY, "table record index"),
      with_header(0x68, fixed_check(0x68, 0x80)),
      with_header(0x08, fixed_check(0x08, 0x80)),
      with_header(0x88, fixed_check(0x88, 0x80)),
      with_header(0x78, 0x9D),
      with_header(0x78, fixed_check(0x78, 0xA0)),
      with_header(0x77, fixed_check(0x77, 0x80)),
      with_header(0x78, fixed_check(0x78, 0xC0)),
  };
  for (int byte = 1; byte <= 4; ++byte) {
    std::string bad_trailer = good;
    bad_trailer[bad_trailer.size() - static_cast<size_t>(byte)] ^= 0x10;
    cases.push_back(bad_trailer);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    ExpectSame(cases[i], ReadsOf(16384));
    ExpectSame(cases[i], ReadsOf(100));
  }
}

TEST_P(InflaterDifferentialTest, SeeksGiveTheSameResults) {
  const std::string data = SampleText(200000);
  const std::string good = Deflate(data, 6);
  std::string damaged = good;
  damaged[good.size() / 2] ^= 0x55;
  const std::vector<Step> steps = {
      {Step::kRead, 5000},  {Step::kSkip, 10000},  {Step::kRead, 3000},  {Step::kRewind},
      {Step::kRead, 70000}, {Step::kSkip, 0},      {Step::kSkip, 60000}, {Step::kRead, 16384},
      {Step::kRewind},      {Step::kSkip, 190000}, {Step::kRead, 16384}, {Step::kSkip, 100},
  };
  for (const std::string* compressed : {&good, static_cast<const std::string*>(&damaged)}) {
    SCOPED_TRACE(compressed == &good ? "whole" : "damaged");
    ExpectSame(*compressed, steps);
    // A rewind goes to the start of the source, here before the stream.
    ExpectSame(*compressed, steps, {"junk"});
  }
}

std::string DeliveryName(const ::testing::TestParamInfo<Delivery>& info) {
  return info.param == Delivery::kInMemory ? "in_memory" : "arriving";
}

INSTANTIATE_TEST_SUITE_P(Deliveries, InflaterDifferentialTest,
                         ::testing::Values(Delivery::kInMemory, Delivery::kArriving), DeliveryName);

}  // namespace
}  // namespace tarnwick
