#ifndef TARNWICK_RECEIVER_INFLATER_H_
#define TARNWICK_RECEIVER_INFLATER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarnwick {

// The libraries that can inflate a zlib stream. zlib is the reference; the
// igzip back end of ISA-L is several times faster and is built in when the
// library was found at configure time.
enum class InflaterKind { kZlib, kIsal };

const char* InflaterName(InflaterKind kind) noexcept;
bool InflaterAvailable(InflaterKind kind) noexcept;
// The back ends built in, zlib first.
std::vector<InflaterKind> AvailableInflaters();
// The back end the tool uses: igzip when built in, zlib otherwise.
InflaterKind DefaultInflater() noexcept;

// What one call moves: like zlib's stream record, both sides advance.
struct InflateBuffers {
  const uint8_t* next_in = nullptr;
  uint32_t avail_in = 0;
  uint8_t* next_out = nullptr;
  uint32_t avail_out = 0;
};

// One zlib-wrapped stream (window bits 15) being inflated.
class Inflater {
 public:
  enum class Status { kOk, kStreamEnd, kFailed };

  virtual ~Inflater() = default;
  // Inflates as much as the buffers allow. kFailed for damaged data and for a
  // stream that needs a preset dictionary (none is ever supplied).
  virtual Status Inflate(InflateBuffers& io) = 0;
  // Starts over with a new stream; false when the library refuses.
  virtual bool Reset() = 0;
  // True when the inflater may have output to give with no input left, so
  // that it must be called again once the input has run out. zlib from a
  // stream's start never has: it stops taking input when the output is full.
  virtual bool MayHoldOutput() const noexcept { return false; }
};

// zlib on a zlib stream; null when it cannot set up its state.
std::unique_ptr<Inflater> MakeZlibInflater();
// `kind` on bare deflate data, without the zlib header and trailer; null
// when the library cannot set up its state. igzip takes in all the input it
// is given and keeps what does not fit the output, so it must be called
// again for that with no input.
std::unique_ptr<Inflater> MakeRawInflater(InflaterKind kind);

// zlib taking a zlib stream over at a block boundary: it inflates the deflate
// data from there with `window` (up to 32 KiB) as the output before it, and
// then checks the trailer against the Adler-32 sum `adler` of the output
// before the boundary carried on over its own, taking and judging input
// exactly as an inflater that had read the stream from its start. The
// boundary's byte is half used when `bits` (1-7) of it are left: `value`
// holds them. Null when zlib cannot set up its state.
std::unique_ptr<Inflater> ResumeZlib(std::span<const uint8_t> window, int bits, uint32_t value, uint32_t adler);

// Carries the Adler-32 sum `adler` on over `size` bytes.
uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) noexcept;

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_INFLATER_H_
