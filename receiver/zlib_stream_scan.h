#ifndef TARNWICK_RECEIVER_ZLIB_STREAM_SCAN_H_
#define TARNWICK_RECEIVER_ZLIB_STREAM_SCAN_H_

#include <cstddef>
#include <cstdint>

#include "base/cancellation.h"

namespace tarnwick {

// What a walk through a whole zlib stream, without inflating it, found.
struct ZlibStreamScan {
  // The stream is plainly formed and zlib inflates it to its end without a
  // fault; only the Adler-32 sum in its trailer is left unchecked.
  bool plain = false;
  uint64_t inflated_size = 0;  // bytes it inflates to
  size_t stream_size = 0;      // compressed bytes, header and trailer included
  uint32_t check_value = 0;    // the Adler-32 sum its trailer holds
  // What the blocks the walk found plain inflate to, in a row from the start:
  // the inflated size when the whole stream is plain.
  uint64_t plain_size = 0;
};

// A stream whose bytes are still arriving, for a walk that follows them.
class ZlibScanFeed {
 public:
  virtual ~ZlibScanFeed() = default;
  // Blocks until data[0, end) is in (`end` is at most the stream's size) and
  // returns how many bytes are in. May raise, when they will never come.
  virtual size_t WaitFor(size_t end) = 0;
  // Called before each block, which starts in byte `at`: blocks while the
  // walk is to hold back; false when it is to stop.
  virtual bool MayGoOn(size_t at) = 0;
  // The blocks up to bit `end_bit` of the stream are plain and inflate to
  // `out` bytes; `last` when the final block ended there.
  virtual void BlocksPlain(uint64_t end_bit, uint64_t out, bool last) = 0;
  // How many bytes from its start the walk may wait for to see one block
  // whole. A longer block ends the walk there, as if it were not plain, so
  // that an inflater needing no look-ahead reads it and its bytes need not
  // be held: as many as the transport may run ahead.
  virtual size_t LongestBlock() const { return size_t{16} << 20; }
};

// Walks the stream at `data` block by block and symbol by symbol, as zlib
// (window bits 15, no dictionary) would, and applies every check zlib makes
// on the way. "Plain" is narrower than what zlib accepts: it also excludes
// forms that RFC 1951 leaves open or that no ordinary compressor writes, so
// that every correct inflater reads a plain stream exactly as zlib does:
//  - a header other than method 8 with a 32 KiB window and no dictionary;
//  - Huffman codes that are incomplete, except the two forms zlib takes for
//    the literal/length and distance codes: a lone one-bit code, and no code
//    at all (a block without distance codes);
//  - length code 284 with all extra bits set (zlib reads it as 258);
//  - any stream that runs past `size`.
// Never reads outside data[0, size), nor, with a feed, bytes not yet in: a
// block that runs past them is walked again once more have come, up to the
// feed's LongestBlock.
// Once `stop` (when given) is cancelled, by another thread, the walk stops
// soon and reports the stream as not plain.
ZlibStreamScan ScanZlibStream(const uint8_t* data, size_t size, const Cancellation* stop = nullptr,
                              ZlibScanFeed* feed = nullptr);

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_ZLIB_STREAM_SCAN_H_
