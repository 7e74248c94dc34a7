#include "server/payload_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "protocol/exceptions.h"
#include "server/parallel_deflate.h"
#include "server/socket_server.h"
#include "tests/support/expect_failure.h"
#include "tests/support/wait_until.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string Inflate(const RefPtr<ByteBuffer>& payload, size_t expected_size) {
  std::string out(expected_size + 1, '\0');
  uLongf length = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, payload->Data(), payload->Size()) != Z_OK)
    return "<not one zlib stream>";
  out.resize(length);
  return out;
}

// Text of `size` bytes that differs with `seed`.
std::string Content(size_t size, char seed) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += std::string("record ") + seed + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

// Whether the file system of `path` can clone it.
bool Clones(const fs::path& path) {
  const fs::path other = path.string() + ".clone";
  const int from = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int to = open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const bool clones = from >= 0 && to >= 0 && ioctl(to, FICLONE, from) == 0;
  close(from);
  close(to);
  fs::remove(other);
  return clones;
}

class PayloadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("tarnwick-cache-" + std::to_string(getpid()) + ".db");
    Write(Content(3 << 20, 'a'));  // several reads of the compressor's 1 MiB pieces
  }
  void TearDown() override { fs::remove(path_); }

  // A cache that takes a change once it held still for `settle`: short,
  // so that the tests stay fast, yet far longer than the writers' pauses.
  std::unique_ptr<PayloadCache> Cache(std::chrono::milliseconds settle = std::chrono::milliseconds(100),
                                      std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    auto cache = std::make_unique<PayloadCache>(path_.string(), stop_, 6);
    cache->SetSettleTime(settle, wait);
    return cache;
  }

  void Write(const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path_, std::ios::binary | std::ios::out | mode) << text;
  }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path path_;
  const RefPtr<Cancellation> stop_ = MakeRef<Cancellation>();
};

TEST_F(PayloadCacheTest, FileChangedWhileCompressedIsCompressedAgain) {
  struct Case {
    const char* name;
    std::function<void()> change;  // done once, after the first piece is read
  };
  // Each change reaches into the part already read, so a payload made of
  // what was read would match no version of the file.
  const Case cases[] = {
      {"cut to nothing", [this] { fs::resize_file(path_, 0); }},
      {"cut below what was read", [this] { fs::resize_file(path_, 512 << 10); }},
      {"rewritten whole at the same size",
       [this] {
         std::fstream file(path_, std::ios::binary | std::ios::in | std::ios::out);
         file << Content(3 << 20, 'b');
       }},
      {"replaced by a shorter version", [this] { Write(Content(2 << 20, 'c')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // written just now: the change below may fall in the same clock tick
    auto cache_owner = Cache();
    PayloadCache& cache = *cache_owner;
    bool changed = false;
    cache.SetReadHook([&](int64_t) {
      if (!changed) c.change();
      changed = true;
    });
    const std::string before = Read();
    RefPtr<ByteBuffer> payload = cache.Get();
    ASSERT_TRUE(changed);
    const std::string now = Read();
    // A clone is the version before, whole.
    const std::string served = Inflate(payload, before.size());
    EXPECT_TRUE(served == now || (Clones(path_) && served == before)) << "the payload is no version of the file";
    EXPECT_TRUE(testing::WaitUntil([&] { return Inflate(cache.Get(), now.size()) == now; }, std::chrono::seconds(10)));
  }
}

TEST_F(PayloadCacheTest, FileThatKeepsChangingIsRefused) {
  if (Clones(path_)) GTEST_SKIP() << "a clone does not change while it is compressed";
  auto cache_owner = Cache();
  PayloadCache& cache = *cache_owner;
  // Every compression finds the file grown after its first piece.
  cache.SetReadHook([&](int64_t bytes_read) {
    if (bytes_read <= 1 << 20) Write("x", std::ios::app);
  });
  testing::ExpectFailure<Exception>([&] { cache.Get(); }, "The database file keeps changing while it is compressed");
  // Once the file holds still it is served again.
  cache.SetReadHook(nullptr);
  const std::string now = Read();
  EXPECT_TRUE(Inflate(cache.Get(), now.size()) == now);
}

TEST_F(PayloadCacheTest, UnchangedFileIsCompressedOnceAndShared) {
  auto cache_owner = Cache();
  PayloadCache& cache = *cache_owner;
  int reads = 0;
  cache.SetReadHook([&](int64_t) { ++reads; });
  RefPtr<ByteBuffer> first = cache.Get();
  const int reads_first = reads;
  EXPECT_GT(reads_first, 1);
  EXPECT_TRUE(cache.Get() == first);
  EXPECT_EQ(reads, reads_first);

  const ByteRange held = cache.Holding(first->Data() + 10, first->Size() - 10);
  EXPECT_TRUE(held.Buffer() == first);
  EXPECT_EQ(held.Offset(), 10u);
  EXPECT_EQ(held.Size(), first->Size() - 10);
  EXPECT_FALSE(cache.Holding(first->Data() + 10, first->Size() - 9).HasBuffer()) << "runs past the end";
  std::string elsewhere(100, 'x');
  EXPECT_FALSE(cache.Holding(reinterpret_cast<const uint8_t*>(elsewhere.data()), 10).HasBuffer());
}

TEST_F(PayloadCacheTest, StopCutsCompressionShort) {
  auto cache_owner = Cache();
  PayloadCache& cache = *cache_owner;
  int64_t last_read = 0;
  cache.SetReadHook([&](int64_t bytes_read) {
    last_read = bytes_read;
    StopServing(*stop_);
  });
  testing::ExpectFailure<Exception>([&] { cache.Get(); }, "The server is stopping");
  EXPECT_LT(last_read, static_cast<int64_t>(fs::file_size(path_))) << "the file was read through";
  testing::ExpectFailure<Exception>([&] { cache.Get(); }, "The server is stopping");
}

TEST_F(PayloadCacheTest, PayloadTooLargeIsRefusedOncePerChangeOfTheFile) {
  PayloadCache cache(path_.string(), stop_, 6, 2, 4096);
  cache.SetSettleTime(std::chrono::milliseconds(100));
  int reads = 0;
  cache.SetReadHook([&](int64_t) { ++reads; });
  testing::ExpectFailure<EOutputTooLarge>([&] { cache.Get(); }, "The database file is too large to serve");
  const int reads_first = reads;
  EXPECT_GT(reads_first, 0);
  testing::ExpectFailure<EOutputTooLarge>([&] { cache.Get(); }, "The database file is too large to serve");
  EXPECT_EQ(reads, reads_first) << "compressed again though unchanged";
  Write(Content(1000, 'd'));
  const std::string now = Read();
  EXPECT_TRUE(Inflate(cache.Get(), now.size()) == now);
}

TEST_F(PayloadCacheTest, FileThatIsNoLongerRegularFailsTheCall) {
  auto cache_owner = Cache();
  PayloadCache& cache = *cache_owner;
  cache.Get();
  fs::remove(path_);
  fs::create_directory(path_);
  testing::ExpectFailure<Exception>([&] { cache.Get(); }, "The database file is a directory, not a regular file");
  fs::remove(path_);
}

// Whether the kernel moves a file's change time when a page of it, mapped
// shared and written back, is written again: not on tmpfs, whose pages are
// never written back.
bool MapWritesMoveTheChangeTime(const fs::path& path) {
  struct statfs info;
  return statfs(path.c_str(), &info) == 0 && info.f_type != TMPFS_MAGIC;
}

// Writes `text` over the start of the file at `fd` in pieces.
void WriteAll(int fd, const std::string& text, size_t piece = size_t{1} << 20) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, std::min(piece, text.size() - done));
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// The ways operators put a new version in place, each as a writer thread
// that says when its first change is made and then finishes. A new version
// may be served only whole, never a state in between: the payload is the
// old file or the new one, and once the writer is done, the new one.
TEST_F(PayloadCacheTest, WritersNeverGetAStateInBetweenServed) {
  using namespace std::chrono_literals;
  const std::string old_text = Content(3 << 20, 'a');
  const std::string new_text = Content((3 << 20) - 4096, 'b');
  struct Writer {
    const char* name;
    // Leaves the file holding the new text; `started` once the file changed.
    std::function<void(const std::function<void()>& started)> write;
    std::string result;  // the file's text once written
  };
  void* map = nullptr;  // the shared map of the file, for the map writer
  const Writer writers[] = {
      {"cut to nothing, written 30 ms later",
       [&](const std::function<void()>& started) {
         fs::resize_file(path_, 0);
         started();
         std::this_thread::sleep_for(30ms);
         Write(new_text, std::ios::in);
       },
       new_text},
      {"copied over (opened cutting it, written 20 ms later in pieces)",
       [&](const std::function<void()>& started) {
         const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         started();
         std::this_thread::sleep_for(20ms);
         WriteAll(fd, new_text, 128 << 10);
         close(fd);
       },
       new_text},
      {"renamed over",
       [&](const std::function<void()>& started) {
         const fs::path beside = path_.string() + ".new";
         std::ofstream(beside, std::ios::binary) << new_text;
         fs::rename(beside, path_);
         started();
       },
       new_text},
      {"written in place, same size",
       [&](const std::function<void()>& started) {
         const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
         WriteAll(fd, Content(3 << 20, 'c'));
         close(fd);
         started();
       },
       Content(3 << 20, 'c')},
      {"appended to",
       [&](const std::function<void()>& started) {
         Write("appended\n", std::ios::app);
         started();
       },
       old_text + "appended\n"},
      {"rewritten through a shared map whose pages were dirtied before",
       [&](const std::function<void()>& started) {
         const std::string text = Content(3 << 20, 'd');
         std::memcpy(map, text.data(), text.size());
         started();
       },
       Content(3 << 20, 'd')},
  };
  for (const Writer& writer : writers) {
    // At start no version has been served; later, one has.
    for (const bool served_before : {false, true}) {
      SCOPED_TRACE(std::string(writer.name) + (served_before ? ", a version served before" : ", at start"));
      const bool through_map = std::string(writer.name).find("map") != std::string::npos;
      if (through_map && !MapWritesMoveTheChangeTime(path_)) {
        std::printf("skipped: writes through a shared map leave no trace on this file system\n");
        continue;
      }
      SetUp();
      const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      map = mmap(nullptr, old_text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);
      ASSERT_NE(map, MAP_FAILED);
      if (through_map)
        for (size_t at = 0; at < old_text.size(); at += 4096) static_cast<char*>(map)[at] = 'r';
      const std::string first = through_map ? Read() : old_text;

      auto cache = Cache(300ms);
      std::thread thread;
      std::promise<void> started;
      auto start_writer = [&] {
        thread = std::thread([&] { writer.write([&] { started.set_value(); }); });
        started.get_future().wait();
      };
      RefPtr<ByteBuffer> during;
      if (served_before) {
        EXPECT_TRUE(Inflate(cache->Get(), first.size()) == first);
        start_writer();
        during = cache->Get();
      } else {
        bool once = false;
        cache->SetReadHook([&](int64_t) {
          if (!once) start_writer();
          once = true;
        });
        during = cache->Get();
        cache->SetReadHook(nullptr);
      }
      thread.join();
      const std::string served = Inflate(during, std::max(first.size(), writer.result.size()));
      EXPECT_TRUE(served == first || served == writer.result)
          << "served " << served.size() << " bytes that are neither version";
      EXPECT_TRUE(testing::WaitUntil([&] { return Inflate(cache->Get(), writer.result.size()) == writer.result; }, 10s))
          << "the new version is never served";
      munmap(map, old_text.size());
    }
  }
}

TEST_F(PayloadCacheTest, WriterThatNeverPausesGetsNoVersionOfItsOwnServed) {
  using namespace std::chrono_literals;
  const std::string old_text = Read();
  auto cache = Cache(200ms, 500ms);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      Write(std::to_string(i % 10), std::ios::app);
      std::this_thread::sleep_for(2ms);
    }
  });
  // Nothing settled to serve: the call fails, saying why, in bounded time.
  testing::ExpectFailure<Exception>([&] { cache->Get(); },
                                    "The database file keeps changing: it did not hold still for 200 ms within 700 ms");
  stop = true;
  writer.join();
  // Settled, it is served; while a writer is at it again, a whole version
  // is served without waiting (all the versions of a file that only grows
  // begin with the one settled).
  const std::string settled = Read();
  EXPECT_TRUE(testing::WaitUntil([&] { return Inflate(cache->Get(), settled.size()) == settled; }, 10s));
  stop = false;
  writer = std::thread([&] {
    for (int i = 0; !stop; ++i) {
      Write(std::to_string(i % 10), std::ios::app);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    RefPtr<ByteBuffer> payload;
    EXPECT_NO_THROW(payload = cache->Get());
    if (payload) {
      EXPECT_TRUE(Inflate(payload, settled.size() + (1 << 20)).compare(0, settled.size(), settled) == 0);
    }
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(Read().compare(0, settled.size(), settled) == 0);
  EXPECT_NE(old_text, settled);
}

TEST_F(PayloadCacheTest, WhereTheFileSystemClonesTheCloneIsCompressed) {
  if (!Clones(path_)) GTEST_SKIP() << "the file system of " << path_ << " cannot clone files";
  const std::string old_text = Read();
  auto cache = Cache(std::chrono::milliseconds(100));
  bool once = false;
  // Rewritten in place while it is read: read straight from the file, that
  // version is thrown away; read from a clone, it is whole and served.
  cache->SetReadHook([&](int64_t) {
    if (!once) {
      std::fstream file(path_, std::ios::binary | std::ios::in | std::ios::out);
      file << Content(3 << 20, 'e');
    }
    once = true;
  });
  EXPECT_TRUE(Inflate(cache->Get(), old_text.size()) == old_text);
}
}  // namespace
}  // namespace tarnwick
