#ifndef TARNWICK_SERVER_PAYLOAD_CACHE_H_
#define TARNWICK_SERVER_PAYLOAD_CACHE_H_

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/byte_buffer.h"

namespace tarnwick {

// The served file as one zlib stream. It is compressed again only when the
// file changes (device, inode, size or modification time), not per call;
// callers share the bytes.
class PayloadCache {
 public:
  // Largest payload a reply can carry: the body size field is 32-bit signed
  // and the reply holds a few other fields.
  static constexpr size_t kMaxPayloadBytes = 0x7FFFFFFF - 64;

  PayloadCache(std::string path, int level);
  // Serves the zlib stream in `precompressed` as is instead of compressing
  // `path` (for measuring other encoders). It is read again whenever `path`
  // changes and must inflate to exactly the size of `path`.
  PayloadCache(std::string path, std::string precompressed);

  // The current payload. Raises Exception with a clear text when the file
  // cannot be read or is too large to serve.
  RefPtr<ByteBuffer> Get();

  const std::string& Path() const { return path_; }

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    int64_t modified_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  RefPtr<ByteBuffer> Compress(int fd);
  RefPtr<ByteBuffer> LoadPrecompressed(off_t expected_size);

  const std::string path_;
  const int level_;
  const std::string precompressed_;  // empty: compress `path_` at `level_`
  std::mutex mutex_;  // one compression at a time; others wait for it
  Stamp stamp_;
  RefPtr<ByteBuffer> payload_;
};

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_PAYLOAD_CACHE_H_
