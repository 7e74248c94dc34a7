#include "receiver/inflater.h"

#include <zlib.h>

#include <new>

namespace tarnwick {

#ifdef TARNWICK_HAVE_ISAL
std::unique_ptr<Inflater> MakeIsalInflater();  // receiver/isal_inflater.cpp
#endif

namespace {

class ZlibInflater : public Inflater {
 public:
  ZlibInflater() = default;
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;
  ~ZlibInflater() override {
    if (ready_) inflateEnd(&zlib_);
  }

  bool Init() {
    ready_ = inflateInit(&zlib_) >= 0;
    return ready_;
  }

  Status Inflate(InflateBuffers& io) override {
    zlib_.next_in = const_cast<Bytef*>(io.next_in);
    zlib_.avail_in = io.avail_in;
    zlib_.next_out = io.next_out;
    zlib_.avail_out = io.avail_out;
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

  bool Reset() override { return inflateReset(&zlib_) >= 0; }

 private:
  z_stream zlib_{};
  bool ready_ = false;
};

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

std::unique_ptr<Inflater> MakeInflater(InflaterKind kind) {
#ifdef TARNWICK_HAVE_ISAL
  if (kind == InflaterKind::kIsal) return MakeIsalInflater();
#endif
  (void)kind;
  auto zlib = std::make_unique<ZlibInflater>();
  if (!zlib->Init()) return nullptr;
  return zlib;
}

}  // namespace tarnwick
