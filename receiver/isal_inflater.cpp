// The ISA-L (igzip) back end; built only when the library was found.
#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "receiver/inflater.h"

namespace tarnwick {

namespace {

class IsalInflater : public Inflater {
 public:
  explicit IsalInflater(bool raw) : raw_(raw) { Start(); }

  // Unless raw, reads the zlib header itself and checks the Adler-32 trailer.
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
    if (result != ISAL_DECOMP_OK) return Status::kFailed;  // damage, or a dictionary wanted
    if (state_.block_state != ISAL_BLOCK_FINISH) return Status::kOk;
    // Whole bytes read ahead into the bit buffer past the end; they may come
    // from an earlier input run.
    held_back_ = static_cast<uint32_t>(state_.read_in_length) / 8;
    return Status::kStreamEnd;
  }

  // igzip takes in all the input it is given and keeps what does not fit
  // the output in a buffer of its own.
  bool MayHoldOutput() const noexcept override { return true; }

  uint32_t HeldBack() const noexcept override { return held_back_; }

  bool Reset() override {
    Start();
    return true;
  }

 private:
  void Start() {
    isal_inflate_init(&state_);
    state_.crc_flag = raw_ ? ISAL_DEFLATE : ISAL_ZLIB;
    held_back_ = 0;
  }

  const bool raw_;
  inflate_state state_;
  uint32_t held_back_ = 0;
};

}  // namespace

std::unique_ptr<Inflater> MakeIsalInflater(bool raw) {
  return std::unique_ptr<Inflater>(new (std::nothrow) IsalInflater(raw));
}

uint32_t IsalAdler32(uint32_t adler, const uint8_t* data, size_t size) noexcept {
  return isal_adler32(adler, data, size);
}

}  // namespace tarnwick
