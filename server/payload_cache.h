#ifndef TARNWICK_SERVER_PAYLOAD_CACHE_H_
#define TARNWICK_SERVER_PAYLOAD_CACHE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/byte_buffer.h"
#include "base/byte_range.h"
#include "base/cancellation.h"
#include "base/mutex.h"

namespace tarnwick {

// The served file as one zlib stream. It is compressed again only when the
// file changes (device, inode, size, modification or change time), not per
// call; callers share the bytes. A new version is taken only once it has
// held still for the settle time, so that a writer's pauses (a copy cut to
// nothing before it is written, a writer between two pieces) are never
// served; until then the previous version is.
class PayloadCache {
 public:
  using Milliseconds = std::chrono::milliseconds;
  // Longer than a writer's usual pauses: the kernel holds a writer back for
  // at most 200 ms when dirty pages pile up, and a database's commit waits
  // for its own flushes. Short next to compressing a large file, and paid
  // only by a fetch that comes within it of a change.
  static constexpr Milliseconds kDefaultSettleTime{2000};
  // How long a call that has no version to serve yet waits for one to
  // settle, beyond the settle time itself.
  static constexpr Milliseconds kDefaultSettleWait{30000};
  // Largest payload a reply can carry: the body size field is 32-bit signed
  // and the reply holds a few other fields.
  static constexpr size_t kMaxPayloadBytes = 0x7FFFFFFF - 64;
  // Compressions in a row that may find the file changed before Get gives up.
  static constexpr int kAttempts = 3;

  // Compresses with `threads` threads (0: one per core); a stream larger
  // than `max_payload` is refused. Cancelling `stop` (the server's stop)
  // cuts the compression under way short and fails every later Get with
  // its reason.
  PayloadCache(std::string path, RefPtr<Cancellation> stop, int level, int threads = 0,
               size_t max_payload = kMaxPayloadBytes);
  // Serves the zlib stream in `precompressed` as is instead of compressing
  // `path`; it must inflate to exactly `path`'s size (checked when loaded).
  PayloadCache(std::string path, RefPtr<Cancellation> stop, std::string precompressed);

  // Before the first Get. `wait` bounds how long a call with no version
  // to serve waits, beyond `settle`, for one.
  void SetSettleTime(Milliseconds settle, Milliseconds wait = kDefaultSettleWait) {
    settle_ = settle;
    settle_wait_ = wait;
  }

  // The payload of the newest settled version of the file, always one
  // whole version: one read while the file changed is thrown away. Where
  // the file system can clone the file, the clone is compressed. A call
  // that comes while a change has not settled gets the previous version;
  // with none, it waits. Raises Exception with a clear text when the file
  // cannot be read, is no regular file, is too large to serve, keeps
  // changing with no version to serve; raises the stop's reason once it is
  // cancelled. Opening never blocks (a FIFO fails the call). A file too
  // large to serve is compressed once per change, not once per call. It
  // holds the compression lock while it waits for a change to settle
  // (polling the stop) or compresses, and calls out to nothing meanwhile;
  // other Gets wait on it, Holding and the stop never do.
  RefPtr<ByteBuffer> Get() EXCLUDES(compress_mutex_, current_mutex_);

  // The `count` bytes at `bytes` as a range of the cached payload when it
  // holds them; empty otherwise. Never waits for a compression.
  ByteRange Holding(const uint8_t* bytes, size_t count) EXCLUDES(current_mutex_);

  // Runs after each piece read from the file while compressing, with the
  // bytes read so far; tests change the file there.
  void SetReadHook(std::function<void(int64_t bytes_read)> hook) { read_hook_ = std::move(hook); }

  const std::string& Path() const { return path_; }

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    int64_t modified_ns = 0;
    int64_t changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  static Stamp StampOf(const struct stat& st);
  static Stamp StampOf(int fd);
  // Whether `stamp` has held still for the settle time: by its change time,
  // or, should the clock have been set back, by how long this call has
  // watched it unchanged.
  bool Settled(const Stamp& stamp, const Stamp& watched, std::chrono::steady_clock::time_point watched_since) const;
  // The payload cached before, for a call that finds the file unsettled.
  RefPtr<ByteBuffer> Previous() EXCLUDES(current_mutex_);
  RefPtr<ByteBuffer> Compress(int fd, int64_t* bytes_read);
  RefPtr<ByteBuffer> LoadPrecompressed(off_t expected_size);

  const std::string path_;
  const int level_;
  const int threads_;
  const size_t max_payload_;
  const std::string precompressed_;  // empty: compress `path_` at `level_`
  Milliseconds settle_ = kDefaultSettleTime;
  Milliseconds settle_wait_ = kDefaultSettleWait;
  Mutex compress_mutex_;  // one compression at a time; others wait for it
  Mutex current_mutex_;   // held only briefly
  Stamp stamp_ GUARDED_BY(current_mutex_);
  RefPtr<ByteBuffer> payload_ GUARDED_BY(current_mutex_);
  // The version found too large to serve, and why; tried again once it changes.
  Stamp refused_stamp_ GUARDED_BY(compress_mutex_);
  std::string refused_ GUARDED_BY(compress_mutex_);
  const RefPtr<Cancellation> stop_;
  std::function<void(int64_t)> read_hook_;
};

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_PAYLOAD_CACHE_H_
