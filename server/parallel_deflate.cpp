#include "server/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/exceptions.h"

namespace tarnwick {

namespace {

struct Block {
  const uint8_t* dictionary = nullptr;
  size_t dictionary_size = 0;
  const uint8_t* input = nullptr;
  size_t size = 0;
  std::vector<uint8_t> output;
  uLong adler = 1;
};

// One block as raw deflate, ended by a sync flush (an empty stored block)
// so that the next block's bytes can follow it directly.
void DeflateBlock(Block& block, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Exception("The database file cannot be compressed");
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};
  if (block.dictionary_size > 0 &&
      deflateSetDictionary(&z, block.dictionary, static_cast<uInt>(block.dictionary_size)) != Z_OK)
    throw Exception("The database file cannot be compressed");
  // The bound covers the block; the flush adds at most a few bytes more.
  block.output.resize(deflateBound(&z, static_cast<uLong>(block.size)) + 16);
  z.next_in = const_cast<uint8_t*>(block.input);
  z.avail_in = static_cast<uInt>(block.size);
  z.next_out = block.output.data();
  z.avail_out = static_cast<uInt>(block.output.size());
  if (deflate(&z, Z_SYNC_FLUSH) != Z_OK || z.avail_in != 0 || z.avail_out == 0)
    throw Exception("The database file cannot be compressed");
  block.output.resize(block.output.size() - z.avail_out);
  block.adler = adler32(1, block.input, static_cast<uInt>(block.size));
}

// The two header bytes zlib itself writes for `level`.
void WriteHeader(uint8_t* out, int level) {
  const unsigned level_flags = level == Z_DEFAULT_COMPRESSION ? 2 : level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = (0x78u << 8) | (level_flags << 6);
  header += 31 - header % 31;
  out[0] = static_cast<uint8_t>(header >> 8);
  out[1] = static_cast<uint8_t>(header);
}

}  // namespace

ParallelDeflate::ParallelDeflate(int level, int threads, size_t max_output, RefPtr<Cancellation> cancel)
    : level_(level), threads_(std::max(threads, 1)), max_output_(max_output), cancel_(std::move(cancel)) {}

int ParallelDeflate::DefaultThreads() { return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u)); }

RefPtr<ByteBuffer> ParallelDeflate::Compress(const Source& source) const {
  const auto check_cancelled = [this] {
    if (cancel_) cancel_->ThrowIfCancelled();
  };
  RefPtr<ByteBuffer> out = ByteBuffer::Create(2);
  if (!out) throw Exception("Out of memory while compressing the database file");
  WriteHeader(out->Data(), level_);
  // Grows the output to `size`, by half again at a time but never past the
  // limit, so a stream that will not fit is refused before it is held.
  const auto grow = [&](size_t size) {
    if (size > max_output_) throw EOutputTooLarge("The database file is too large to serve");
    if (size > out->Capacity()) {
      const size_t wanted = std::min(max_output_, std::max(size, out->Capacity() + out->Capacity() / 2));
      if (!out->ResizeExact(wanted)) throw Exception("Out of memory while compressing the database file");
    }
    out->Resize(size);
  };

  // A batch of blocks is read, then deflated side by side; two per thread
  // keep the threads busy when blocks take unequal times.
  const size_t batch_blocks = static_cast<size_t>(threads_) * 2;
  std::vector<uint8_t> input;
  std::vector<uint8_t> dictionary;  // the last 32 KiB before the batch
  std::vector<Block> blocks(batch_blocks);
  uLong adler = 1;
  for (bool more = true; more;) {
    check_cancelled();
    input.resize(batch_blocks * kBlockBytes);
    size_t have = 0;
    while (have < input.size()) {
      check_cancelled();
      const size_t want = std::min(kBlockBytes, input.size() - have);
      const size_t got = source(input.data() + have, want);
      have += got;
      if (got < want) {
        more = false;
        break;
      }
    }
    input.resize(have);
    const size_t count = (have + kBlockBytes - 1) / kBlockBytes;
    for (size_t i = 0; i < count; ++i) {
      Block& block = blocks[i];
      block.input = input.data() + i * kBlockBytes;
      block.size = std::min(kBlockBytes, have - i * kBlockBytes);
      if (i > 0) {
        block.dictionary = block.input - kDictionaryBytes;
        block.dictionary_size = kDictionaryBytes;
      } else {
        block.dictionary = dictionary.data();
        block.dictionary_size = dictionary.size();
      }
    }

    // Workers take the next block until none is left; the first failure
    // stops them and is raised here.
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const auto work = [&] {
      for (size_t i; (i = next++) < count;) {
        try {
          check_cancelled();
          DeflateBlock(blocks[i], level_);
        } catch (...) {
          std::lock_guard lock(failure_mutex);
          if (!failure) failure = std::current_exception();
          next = count;
        }
      }
    };
    std::vector<std::thread> helpers;
    const size_t helper_count = std::min<size_t>(static_cast<size_t>(threads_), count) - (count > 0 ? 1 : 0);
    for (size_t i = 0; i < helper_count; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads do the same work
      }
    }
    work();
    for (auto& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);

    for (size_t i = 0; i < count; ++i) {
      Block& block = blocks[i];
      const size_t at = out->Size();
      grow(at + block.output.size());
      std::memcpy(out->Data() + at, block.output.data(), block.output.size());
      adler = adler32_combine(adler, block.adler, static_cast<z_off_t>(block.size));
      block.output = std::vector<uint8_t>();
    }
    if (have >= kDictionaryBytes)
      dictionary.assign(input.end() - static_cast<std::ptrdiff_t>(kDictionaryBytes), input.end());
    else if (have > 0)
      dictionary.insert(dictionary.end(), input.begin(), input.end());
    if (dictionary.size() > kDictionaryBytes)
      dictionary.erase(dictionary.begin(), dictionary.end() - static_cast<std::ptrdiff_t>(kDictionaryBytes));
  }
  // An empty final block closes the deflate stream, then the checksum.
  const size_t at = out->Size();
  grow(at + 6);
  uint8_t* tail = out->Data() + at;
  tail[0] = 0x03;
  tail[1] = 0x00;
  for (int i = 0; i < 4; ++i) tail[2 + i] = static_cast<uint8_t>(adler >> (24 - 8 * i));
  return out;
}

}  // namespace tarnwick
