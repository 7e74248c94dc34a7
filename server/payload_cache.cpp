#include "server/payload_cache.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/retry.h"
#include "base/unique_fd.h"
#include "protocol/exceptions.h"
#include "server/parallel_deflate.h"
#include "server/served_file.h"

namespace tarnwick {

namespace {

[[noreturn]] void CannotRead(int error) {
  throw Exception(Format("The database file cannot be read: %s", std::strerror(error)));
}

int64_t Nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// An unnamed clone of the open file `fd`, made beside `path`: it shares the
// file's blocks and no writer can reach it. Invalid where the file system
// cannot clone (most cannot) or the directory is not writable.
UniqueFd CloneOf(int fd, const std::string& path) {
  const std::filesystem::path directory = std::filesystem::path(path).parent_path();
  UniqueFd clone(open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (clone.Valid() && ioctl(clone.Get(), FICLONE, fd) != 0) return UniqueFd();
  return clone;
}

// How often a call with no version to serve looks whether the file settled.
constexpr std::chrono::milliseconds kSettlePoll{20};

}  // namespace

PayloadCache::PayloadCache(std::string path, RefPtr<Cancellation> stop, int level, int threads, size_t max_payload)
    : path_(std::move(path)),
      level_(level),
      threads_(threads > 0 ? threads : ParallelDeflate::DefaultThreads()),
      max_payload_(max_payload),
      stop_(std::move(stop)) {
  assert(stop_);
}

PayloadCache::PayloadCache(std::string path, RefPtr<Cancellation> stop, std::string precompressed)
    : path_(std::move(path)),
      level_(Z_DEFAULT_COMPRESSION),
      threads_(1),
      max_payload_(kMaxPayloadBytes),
      precompressed_(std::move(precompressed)),
      stop_(std::move(stop)) {
  assert(stop_);
}

PayloadCache::Stamp PayloadCache::StampOf(const struct stat& st) {
  return Stamp{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

PayloadCache::Stamp PayloadCache::StampOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) CannotRead(errno);
  if (!S_ISREG(st.st_mode)) CannotRead(EINVAL);
  return StampOf(st);
}

bool PayloadCache::Settled(const Stamp& stamp, const Stamp& watched,
                           std::chrono::steady_clock::time_point watched_since) const {
  // The change time is the kernel's, moved by every write and no one can
  // set it back; it comes from a clock that moves in ticks, so even with no
  // settle time a change must lie in an earlier tick than the look, or a
  // write in the same tick could leave it as it was.
  timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const int64_t age_ns = Nanoseconds(now) - stamp.changed_ns;
  const int64_t settle_ns = std::chrono::nanoseconds(settle_).count();
  if (age_ns >= 0) return age_ns > settle_ns;
  return stamp == watched && std::chrono::steady_clock::now() - watched_since > std::max(settle_, kSettlePoll);
}

RefPtr<ByteBuffer> PayloadCache::Previous() {
  MutexLock current(current_mutex_);
  return payload_;
}

RefPtr<ByteBuffer> PayloadCache::Get() {
  using Clock = std::chrono::steady_clock;
  MutexLock lock(compress_mutex_);
  const Clock::time_point deadline = Clock::now() + settle_ + settle_wait_;
  Stamp watched;
  Clock::time_point watched_since = Clock::now();
  for (int compressions = 0;;) {
    stop_->ThrowIfCancelled();
    UniqueFd file(OpenServedFile(path_));
    const Stamp before = StampOf(file.Get());
    {
      MutexLock current(current_mutex_);
      if (payload_ && before == stamp_) return payload_;
    }
    if (!(before == watched)) {
      watched = before;
      watched_since = Clock::now();
    }
    if (!Settled(before, watched, watched_since)) {
      if (RefPtr<ByteBuffer> previous = Previous()) return previous;
      if (Clock::now() >= deadline) {
        throw Exception(Format("The database file keeps changing: it did not hold still for %lld ms within %lld ms",
                               static_cast<long long>(settle_.count()),
                               static_cast<long long>((settle_ + settle_wait_).count())));
      }
      std::this_thread::sleep_for(kSettlePoll);
      continue;
    }
    if (!refused_.empty() && before == refused_stamp_) throw EOutputTooLarge(refused_);
    ++compressions;
    int64_t bytes_read = 0;
    RefPtr<ByteBuffer> fresh;
    bool whole = false;
    if (precompressed_.empty()) {
      // Pages written back are mapped read-only again, so a later write
      // through a shared map faults, which moves the change time where the
      // check below sees it; a page left dirty would take such writes
      // unseen.
      sync_file_range(file.Get(), 0, 0,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      UniqueFd clone = CloneOf(file.Get(), path_);
      const bool cloned = clone.Valid();
      // A clone is one version by construction, provided it is the one stamped.
      if (cloned && !(StampOf(file.Get()) == before)) continue;
      try {
        fresh = Compress(cloned ? clone.Get() : file.Get(), &bytes_read);
      } catch (const EOutputTooLarge& e) {
        refused_stamp_ = before;
        refused_ = e.Message();
        throw;
      }
      whole = bytes_read == before.size && (cloned || StampOf(file.Get()) == before);
    } else {
      fresh = LoadPrecompressed(before.size);
      whole = StampOf(file.Get()) == before;
    }
    if (whole) {
      MutexLock current(current_mutex_);
      payload_ = fresh;
      stamp_ = before;
      return fresh;
    }
    // What was read mixes versions: it is dropped, and the change settles first.
    if (RefPtr<ByteBuffer> previous = Previous()) return previous;
    if (compressions == kAttempts) throw Exception("The database file keeps changing while it is compressed");
  }
}

ByteRange PayloadCache::Holding(const uint8_t* bytes, size_t count) {
  MutexLock current(current_mutex_);
  if (!payload_) return ByteRange();
  auto start = reinterpret_cast<uintptr_t>(payload_->Data());
  auto at = reinterpret_cast<uintptr_t>(bytes);
  if (at < start || at - start > payload_->Size() || count > payload_->Size() - (at - start)) return ByteRange();
  return ByteRange(payload_, at - start, count);
}

RefPtr<ByteBuffer> PayloadCache::Compress(int fd, int64_t* bytes_read) {
  // Pieces of at most 1 MiB, each told to the read hook.
  const auto source = [&](uint8_t* into, size_t count) {
    size_t have = 0;
    while (have < count) {
      stop_->ThrowIfCancelled();
      const ssize_t n =
          RetryOnInterrupt([&] { return read(fd, into + have, std::min(count - have, size_t{1} << 20)); });
      if (n < 0) CannotRead(errno);
      if (n == 0) break;
      have += static_cast<size_t>(n);
      *bytes_read += n;
      if (read_hook_) read_hook_(*bytes_read);
    }
    return have;
  };
  return ParallelDeflate(level_, threads_, max_payload_, stop_).Compress(source);
}

// A stale or foreign stream would make every fetch fail or differ, so it is
// inflated once here and its size held against the served file's.
RefPtr<ByteBuffer> PayloadCache::LoadPrecompressed(off_t expected_size) {
  UniqueFd file(open(precompressed_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!file.Valid() || fstat(file.Get(), &st) != 0) {
    throw Exception(Format("The precompressed payload cannot be read: %s", std::strerror(errno)));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxPayloadBytes) throw Exception("The precompressed payload is too large");
  size_t size = static_cast<size_t>(st.st_size);
  RefPtr<ByteBuffer> out = ByteBuffer::Create(size);
  if (!out) throw Exception("Out of memory while reading the precompressed payload");
  for (size_t done = 0; done < size;) {
    const ssize_t n = RetryOnInterrupt([&] { return read(file.Get(), out->Data() + done, size - done); });
    if (n <= 0) throw Exception("The precompressed payload cannot be read");
    done += static_cast<size_t>(n);
  }

  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw Exception("The precompressed payload cannot be checked");
  std::vector<unsigned char> sink(1 << 20);
  z.next_in = out->Data();
  z.avail_in = static_cast<uInt>(size);
  uint64_t inflated = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    rc = inflate(&z, Z_NO_FLUSH);
    inflated += sink.size() - z.avail_out;
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole || inflated != static_cast<uint64_t>(expected_size)) {
    throw Exception(
        Format("The precompressed payload is not one zlib stream of the database file "
               "(%llu bytes inflated, %lld expected)",
               static_cast<unsigned long long>(inflated), static_cast<long long>(expected_size)));
  }
  return out;
}

}  // namespace tarnwick
