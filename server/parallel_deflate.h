#ifndef TARNWICK_SERVER_PARALLEL_DEFLATE_H_
#define TARNWICK_SERVER_PARALLEL_DEFLATE_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/byte_buffer.h"
#include "base/cancellation.h"
#include "protocol/exceptions.h"

namespace tarnwick {

// The compressed stream would pass the bound set for it.
class EOutputTooLarge : public Exception {
 public:
  using Exception::Exception;
};

// Compresses a byte source into one ordinary zlib stream with several
// threads. The input is cut into blocks of kBlockBytes; each is deflated on
// its own, primed with the 32 KiB before it as its dictionary, and ends on
// a byte boundary (a sync flush), so the pieces join into one stream. The
// blocks do not depend on how they were shared out: the output is the same
// byte for byte whatever the number of threads.
class ParallelDeflate {
 public:
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  static constexpr size_t kDictionaryBytes = size_t{32} << 10;

  // Fills up to `count` bytes and returns how many; fewer only at the end.
  // May raise, which ends the compression.
  using Source = std::function<size_t(uint8_t* into, size_t count)>;

  // `threads` < 1 counts as 1. `cancel`, when there is one, is looked at
  // between blocks.
  ParallelDeflate(int level, int threads, size_t max_output, RefPtr<Cancellation> cancel);

  // The whole stream. Raises EOutputTooLarge when it would pass
  // `max_output` (before holding more than that), the cancellation's reason
  // once it is cancelled, and Exception when memory runs short.
  RefPtr<ByteBuffer> Compress(const Source& source) const;

  // The default number of threads: one per core.
  static int DefaultThreads();

 private:
  const int level_;
  const int threads_;
  const size_t max_output_;
  const RefPtr<Cancellation> cancel_;
};

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_PARALLEL_DEFLATE_H_
