/*
 * Puts zlib behind the Inflater interface and hands out the igzip back end when it is built in. A
 * zlib Inflate call lends the caller's pointers to the library's stream, runs it once and copies
 * the advanced pointers back, so the caller's record carries the position between calls.
 * ResumedZlib takes a stream over in its middle, past the header, so it inflates bare deflate data
 * and sums and checks the trailer itself. Which library serves the default kind and Adler32 is
 * fixed at compile time.
 */
#include "receiver/inflater.h"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace tarnwick {

#ifdef TARNWICK_HAVE_ISAL
std::unique_ptr<Inflater> MakeRawIsalInflater();  // receiver/isal_inflater.cpp
uint32_t IsalAdler32(uint32_t adler, const uint8_t* data, size_t size) noexcept;
#endif

namespace {

class ZlibInflater : public Inflater {
 public:
  ZlibInflater() = default;
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;
  ~ZlibInflater() override {
    // inflateEnd may only follow an inflateInit2 that worked, which ready_ records.
    if (ready_) inflateEnd(&zlib_);
  }

  // Window bits 15 with the zlib wrapper, or -15 for bare deflate data.
  bool Init(int window_bits) {
    ready_ = inflateInit2(&zlib_, window_bits) >= 0;
    return ready_;
  }

  Status Inflate(InflateBuffers& io) override {
    zlib_.next_in = const_cast<Bytef*>(io.next_in);
    zlib_.avail_in = io.avail_in;
    zlib_.next_out = io.next_out;
    zlib_.avail_out = io.avail_out;
    // A call that can move nothing gives Z_BUF_ERROR, which is negative and so counts as kFailed
    // here, unlike in ResumedZlib.
    int result = inflate(&zlib_, Z_NO_FLUSH);
    io.next_in = zlib_.next_in;
    io.avail_in = zlib_.avail_in;
    io.next_out = zlib_.next_out;
    io.avail_out = zlib_.avail_out;
    if (result == Z_STREAM_END) return Status::kStreamEnd;
    // zlib would answer Z_NEED_DICT forever without consuming anything.
    if (result < 0 || result == Z_NEED_DICT) return Status::kFailed;
    return Status::kOk;
  }

  // inflateReset keeps the window bits given to Init, so the next stream must have the same
  // wrapping.
  bool Reset() override { return inflateReset(&zlib_) >= 0; }

 protected:
  z_stream zlib_{};
  bool ready_ = false;
};

// Part moves one way: kDeflate, kTrailer, then kEnded or kBroken, which are final. A zlib failure
// goes straight to kBroken.
class ResumedZlib : public ZlibInflater {
 public:
  bool Resume(std::span<const uint8_t> window, int bits, uint32_t value, uint32_t adler) {
    if (!Init(-MAX_WBITS)) return false;
    if (!window.empty() && inflateSetDictionary(&zlib_, window.data(), static_cast<uInt>(window.size())) != Z_OK) {
      return false;
    }
    // The left-over bits must go in before any input, since they precede the next whole byte.
    if (bits > 0 && inflatePrime(&zlib_, bits, static_cast<int>(value)) != Z_OK) return false;
    adler_ = adler;
    return true;
  }

  Status Inflate(InflateBuffers& io) override {
    called_ = true;
    if (part_ == Part::kDeflate) {
      uint8_t* out = io.next_out;
      zlib_.next_in = const_cast<Bytef*>(io.next_in);
      zlib_.avail_in = io.avail_in;
      zlib_.next_out = io.next_out;
      zlib_.avail_out = io.avail_out;
      const int result = inflate(&zlib_, Z_NO_FLUSH);
      io.next_in = zlib_.next_in;
      io.avail_in = zlib_.avail_in;
      io.next_out = zlib_.next_out;
      io.avail_out = zlib_.avail_out;
      // For bare deflate data zlib keeps no sum, so the bytes just written are added here, from
      // the saved start of the output to where it now stands.
      adler_ = Adler32(adler_, out, static_cast<size_t>(io.next_out - out));
      if (result == Z_BUF_ERROR) return Status::kOk;  // nothing it could do yet
      if (result != Z_OK && result != Z_STREAM_END) {
        part_ = Part::kBroken;
        return Status::kFailed;
      }
      if (result == Z_OK) return Status::kOk;
      // zlib leaves unused only bits of the last byte it took, which end
      // the deflate data: the trailer starts with the next byte.
      part_ = Part::kTrailer;
    }
    if (part_ == Part::kTrailer) {
      // As zlib, which takes the trailer's bytes as they come and judges
      // them once it has all four.
      while (trailer_count_ < 4 && io.avail_in > 0) {
        trailer_[trailer_count_++] = *io.next_in++;
        --io.avail_in;
      }
      if (trailer_count_ < 4) return Status::kOk;
      // The sum is stored high byte first: 00 62 00 62 gives 0x00620062, the sum of "a".
      const uint32_t check = static_cast<uint32_t>(trailer_[0]) << 24 | static_cast<uint32_t>(trailer_[1]) << 16 |
                             static_cast<uint32_t>(trailer_[2]) << 8 | trailer_[3];
      part_ = check == adler_ ? Part::kEnded : Part::kBroken;
    }
    // Calls after the end land here too and repeat the verdict without touching the buffers.
    return part_ == Part::kEnded ? Status::kStreamEnd : Status::kFailed;
  }

  // The bits put in at the start are zlib's to judge even when no input
  // follows them.
  bool MayHoldOutput() const noexcept override { return !called_; }
  // The window and bits given to Resume are not kept, so there is nothing to start over from.
  bool Reset() override { return false; }

 private:
  enum class Part { kDeflate, kTrailer, kEnded, kBroken };

  Part part_ = Part::kDeflate;
  bool called_ = false;
  uint32_t adler_ = 1;
  uint8_t trailer_[4] = {};
  int trailer_count_ = 0;
};

std::unique_ptr<Inflater> MakeZlib(int window_bits) {
  auto zlib = std::make_unique<ZlibInflater>();
  if (!zlib->Init(window_bits)) return nullptr;
  return zlib;
}

}  // namespace

const char* InflaterName(InflaterKind kind) noexcept { return kind == InflaterKind::kIsal ? "isal" : "zlib"; }

bool InflaterAvailable(InflaterKind kind) noexcept {
#ifdef TARNWICK_HAVE_ISAL
  return kind == InflaterKind::kZlib || kind == InflaterKind::kIsal;
#else
  return kind == InflaterKind::kZlib;
#endif
}

std::vector<InflaterKind> AvailableInflaters() {
  std::vector<InflaterKind> kinds{InflaterKind::kZlib};
  if (InflaterAvailable(InflaterKind::kIsal)) kinds.push_back(InflaterKind::kIsal);
  return kinds;
}

InflaterKind DefaultInflater() noexcept {
  // igzip when built in: the decompression stream keeps its results zlib's.
#ifdef TARNWICK_HAVE_ISAL
  return InflaterKind::kIsal;
#else
  return InflaterKind::kZlib;
#endif
}

std::unique_ptr<Inflater> MakeZlibInflater() { return MakeZlib(MAX_WBITS); }

std::unique_ptr<Inflater> MakeRawInflater(InflaterKind kind) {
#ifdef TARNWICK_HAVE_ISAL
  if (kind == InflaterKind::kIsal) return MakeRawIsalInflater();
#endif
  (void)kind;
  // Negative window bits tell zlib to expect no header or trailer. Without igzip built in, kIsal
  // ends here too.
  return MakeZlib(-MAX_WBITS);
}

std::unique_ptr<Inflater> ResumeZlib(std::span<const uint8_t> window, int bits, uint32_t value, uint32_t adler) {
  auto zlib = std::make_unique<ResumedZlib>();
  if (!zlib->Resume(window, bits, value, adler)) return nullptr;
  return zlib;
}

uint32_t Adler32(uint32_t adler, const uint8_t* data, size_t size) noexcept {
#ifdef TARNWICK_HAVE_ISAL
  return IsalAdler32(adler, data, size);
#else
  while (size > 0) {
    // zlib takes the length as a uInt, so a larger size goes in pieces of at most 1 GiB: 2.5 GiB
    // takes three calls, each carrying the sum on.
    const auto piece = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    adler = static_cast<uint32_t>(adler32(adler, data, piece));
    data += piece;
    size -= piece;
  }
  return adler;
#endif
}

}  // namespace tarnwick
