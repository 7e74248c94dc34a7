// The ISA-L (igzip) back end; built only when the library was found.
#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "receiver/inflater.h"

namespace tarnwick {

namespace {

// Bare deflate data; the checked inflater reads the zlib header and checks
// the sum itself.
class RawIsalInflater : public Inflater {
 public:
  RawIsalInflater() { Start(); }

  Status Inflate(InflateBuffers& io) override {
    state_.next_in = const_cast<uint8_t*>(io.next_in);
    state_.avail_in = io.avail_in;
    state_.next_out = io.next_out;
    state_.avail_out = io.avail_out;
    const int result = isal_inflate(&state_);
    io.next_in = state_.next_in;
    io.avail_in = state_.avail_in;
    io.next_out = state_.next_out;
    io.avail_out = state_.avail_out;
    if (result != ISAL_DECOMP_OK) return Status::kFailed;
    return state_.block_state == ISAL_BLOCK_FINISH ? Status::kStreamEnd : Status::kOk;
  }

  // igzip takes in all the input it is given and keeps what does not fit
  // the output in a buffer of its own.
  bool MayHoldOutput() const noexcept override { return true; }

  bool Reset() override {
    Start();
    return true;
  }

 private:
  void Start() {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_DEFLATE;
  }

  inflate_state state_;
};

}  // namespace

std::unique_ptr<Inflater> MakeRawIsalInflater() {
  return std::unique_ptr<Inflater>(new (std::nothrow) RawIsalInflater());
}

uint32_t IsalAdler32(uint32_t adler, const uint8_t* data, size_t size) noexcept {
  return isal_adler32(adler, data, size);
}

}  // namespace tarnwick
