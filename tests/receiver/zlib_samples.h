#ifndef TARNWICK_TESTS_RECEIVER_ZLIB_SAMPLES_H_
#define TARNWICK_TESTS_RECEIVER_ZLIB_SAMPLES_H_

// Test data for the inflating code: sample contents and zlib streams made
// from them, whole, cut, damaged or needing a dictionary.

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarnwick::testing {

// Text-like bytes that compress well but not to nothing.
inline std::string SampleText(size_t size, uint32_t seed = 1) {
  static const char* const kWords[] = {"table ", "record ", "index ", "42 ", "blob\n", "key=", "value; ", "\x01\xFE"};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    out += kWords[(seed >> 16) % 8];
  }
  out.resize(size);
  return out;
}

// Bytes that do not compress, so the compressed form is about as long.
inline std::string RandomBytes(size_t size, uint32_t seed = 7) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// One zlib stream for `data`. With `flush_at`, the first `flush_at` bytes end
// on a byte boundary (full flush) and `*flushed` gets the compressed length
// up to there, a point at which the stream can be cut or damaged cleanly.
inline std::string Compress(const std::string& data, size_t flush_at = 0, size_t* flushed = nullptr,
                            const std::string& dictionary = "") {
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  if (!dictionary.empty() && deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                  static_cast<uInt>(dictionary.size())) != Z_OK) {
    throw std::runtime_error("deflateSetDictionary");
  }
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  if (flush_at > 0) {
    z.avail_in = static_cast<uInt>(flush_at);
    if (deflate(&z, Z_FULL_FLUSH) != Z_OK) throw std::runtime_error("deflate flush");
    if (flushed) *flushed = z.total_out;
  }
  z.avail_in = static_cast<uInt>(data.size() - flush_at);
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One zlib stream for `data` made with the given level and strategy, and a
// preset dictionary when one is given.
inline std::string Deflate(const std::string& data, int level, int strategy = Z_DEFAULT_STRATEGY,
                           const std::string& dictionary = "") {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
  if (!dictionary.empty()) {
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size()));
  }
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What zlib alone makes of a stream given whole.
struct ZlibVerdict {
  bool ended = false;
  std::string message;  // zlib's reason when it failed or could not go on
  std::string output;   // up to the end, or to where it stopped
  size_t used = 0;      // compressed bytes taken up to the end
};

inline ZlibVerdict AskZlib(const std::string& bytes) {
  ZlibVerdict verdict;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  char piece[65536];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    const int result = inflate(&z, Z_NO_FLUSH);
    verdict.output.append(piece, sizeof piece - z.avail_out);
    if (result == Z_STREAM_END) {
      verdict.ended = true;
      verdict.used = bytes.size() - z.avail_in;
      break;
    }
    if (result != Z_OK) {
      verdict.message = z.msg ? z.msg : "no progress";
      break;
    }
  }
  inflateEnd(&z);
  return verdict;
}

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_RECEIVER_ZLIB_SAMPLES_H_
