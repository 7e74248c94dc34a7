#include "server/payload_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "protocol/exceptions.h"
#include "server/parallel_deflate.h"
#include "tests/support/expect_failure.h"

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

class PayloadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("tarnwick-cache-" + std::to_string(getpid()) + ".db");
    Write(Content(3 << 20, 'a'));  // several reads of the compressor's 1 MiB pieces
  }
  void TearDown() override { fs::remove(path_); }

  void Write(const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path_, std::ios::binary | std::ios::out | mode) << text;
  }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path path_;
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
    PayloadCache cache(path_.string(), 6);
    bool changed = false;
    cache.SetReadHook([&](int64_t) {
      if (!changed) c.change();
      changed = true;
    });
    RefPtr<ByteBuffer> payload = cache.Get();
    ASSERT_TRUE(changed);
    const std::string now = Read();
    EXPECT_TRUE(Inflate(payload, now.size()) == now) << "the payload is not the file as it now reads";
  }
}

TEST_F(PayloadCacheTest, FileThatKeepsChangingIsRefused) {
  PayloadCache cache(path_.string(), 6);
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
  PayloadCache cache(path_.string(), 6);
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
  EXPECT_TRUE(cache.Holding(first->Data() + 10, first->Size() - 9).Empty()) << "runs past the end";
  std::string elsewhere(100, 'x');
  EXPECT_TRUE(cache.Holding(reinterpret_cast<const uint8_t*>(elsewhere.data()), 10).Empty());
}

TEST_F(PayloadCacheTest, CancelCutsCompressionShort) {
  PayloadCache cache(path_.string(), 6);
  int64_t last_read = 0;
  cache.SetReadHook([&](int64_t bytes_read) {
    last_read = bytes_read;
    cache.Cancel();
  });
  testing::ExpectFailure<Exception>([&] { cache.Get(); }, "The server is stopping");
  EXPECT_LT(last_read, static_cast<int64_t>(fs::file_size(path_))) << "the file was read through";
  testing::ExpectFailure<Exception>([&] { cache.Get(); }, "The server is stopping");
}

TEST_F(PayloadCacheTest, PayloadTooLargeIsRefusedOncePerChangeOfTheFile) {
  PayloadCache cache(path_.string(), 6, 2, 4096);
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
  PayloadCache cache(path_.string(), 6);
  cache.Get();
  fs::remove(path_);
  fs::create_directory(path_);
  testing::ExpectFailure<Exception>([&] { cache.Get(); }, "The database file is a directory, not a regular file");
  fs::remove(path_);
}

}  // namespace
}  // namespace tarnwick
