// The ISA-L (igzip) back end; built only when the library was found.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <memory>
#include <new>

#include "receiver/inflater.h"

namespace tarnwick {

namespace {

constexpr uint32_t kHeaderSize = 2;   // no dictionary id: the header was checked
constexpr uint32_t kTrailerSize = 4;  // Adler-32

class IsalInflater : public Inflater {
 public:
  IsalInflater() { Start(); }

  Status Inflate(InflateBuffers& io) override { return trusted_ ? InflateTrusted(io) : InflateChecked(io); }

  // igzip takes in all the input it is given and keeps what does not fit
  // the output in a buffer of its own.
  bool MayHoldOutput() const noexcept override { return true; }

  uint32_t HeldBack() const noexcept override { return held_back_; }

  bool Reset() override {
    Start();
    return true;
  }

  // Inflates the bare deflate data and steps over header and trailer: the
  // Adler-32 sum was already checked on the same bytes.
  void SkipChecks() override {
    trusted_ = true;
    state_.crc_flag = ISAL_DEFLATE;
    header_left_ = kHeaderSize;
  }

 private:
  void Start() {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_ZLIB;  // parses the header, checks the Adler-32 trailer
    trusted_ = false;
    deflate_done_ = false;
    header_left_ = 0;
    trailer_left_ = 0;
    held_back_ = 0;
  }

  // Runs igzip on the buffers and returns its result.
  int Run(InflateBuffers& io) {
    state_.next_in = const_cast<uint8_t*>(io.next_in);
    state_.avail_in = io.avail_in;
    state_.next_out = io.next_out;
    state_.avail_out = io.avail_out;
    int result = isal_inflate(&state_);
    io.next_in = state_.next_in;
    io.avail_in = state_.avail_in;
    io.next_out = state_.next_out;
    io.avail_out = state_.avail_out;
    return result;
  }

  // Whole bytes igzip has read ahead into its bit buffer past the end; they
  // may come from an earlier input run.
  uint32_t ReadAhead() const { return static_cast<uint32_t>(state_.read_in_length) / 8; }

  Status InflateChecked(InflateBuffers& io) {
    int result = Run(io);
    if (result != ISAL_DECOMP_OK) return Status::kFailed;  // damage, or a dictionary wanted
    if (state_.block_state != ISAL_BLOCK_FINISH) return Status::kOk;
    held_back_ = ReadAhead();
    return Status::kStreamEnd;
  }

  Status InflateTrusted(InflateBuffers& io) {
    uint32_t skip = std::min(header_left_, io.avail_in);
    io.next_in += skip;
    io.avail_in -= skip;
    header_left_ -= skip;
    if (header_left_ > 0) return Status::kOk;
    if (!deflate_done_) {
      if (Run(io) != ISAL_DECOMP_OK) return Status::kFailed;
      if (state_.block_state != ISAL_BLOCK_FINISH) return Status::kOk;
      deflate_done_ = true;
      // The trailer comes first out of what was read ahead, then the input.
      held_back_ = ReadAhead();
      uint32_t ahead = std::min(held_back_, kTrailerSize);
      held_back_ -= ahead;
      trailer_left_ = kTrailerSize - ahead;
    }
    skip = std::min(trailer_left_, io.avail_in);
    io.next_in += skip;
    io.avail_in -= skip;
    trailer_left_ -= skip;
    return trailer_left_ == 0 ? Status::kStreamEnd : Status::kOk;
  }

  inflate_state state_;
  bool trusted_ = false;
  bool deflate_done_ = false;
  uint32_t header_left_ = 0;
  uint32_t trailer_left_ = 0;
  uint32_t held_back_ = 0;
};

}  // namespace

std::unique_ptr<Inflater> MakeIsalInflater() { return std::unique_ptr<Inflater>(new (std::nothrow) IsalInflater()); }

}  // namespace tarnwick
