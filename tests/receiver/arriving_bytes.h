#ifndef TARNWICK_TESTS_RECEIVER_ARRIVING_BYTES_H_
#define TARNWICK_TESTS_RECEIVER_ARRIVING_BYTES_H_

// A memory stream over bytes that come in from a filler thread in pieces of
// any size and at any pace, as the body of a large reply does.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "base/arrival.h"
#include "protocol/memory_stream.h"

namespace tarnwick::testing {

// How the bytes come: pieces of 1 to `max_piece` bytes; after about one
// piece in `pause_every` (0: never) the filler sleeps up to `pause_us`
// microseconds.
struct Arrival {
  uint32_t seed = 1;
  size_t max_piece = 65536;
  uint32_t pause_every = 0;
  uint32_t pause_us = 50;
};

// An arrival drawn from `choose(bound)`, which returns a number below
// `bound`; pieces stay many enough but not too many for `size` bytes.
template <typename Choose>
Arrival RandomArrival(Choose&& choose, size_t size) {
  static constexpr size_t kPieces[] = {1, 3, 64, 1000, 4096, 65536, size_t{1} << 20};
  Arrival a;
  a.seed = static_cast<uint32_t>(choose(1u << 30));
  a.max_piece = kPieces[choose(std::size(kPieces))];
  while (size / a.max_piece > 2000) a.max_piece *= 4;
  a.pause_every = static_cast<uint32_t>(choose(3)) * 32;  // 0, 32 or 64
  a.pause_us = 1 + static_cast<uint32_t>(choose(100));
  return a;
}

class ArrivingBytes {
 public:
  ArrivingBytes(std::string bytes, const Arrival& arrival) : bytes_(std::move(bytes)) {
    ArrivalFiller filler;
    stream_.Adopt(ByteRange(tarnwick::Arrival::CreateBuffer(bytes_.size(), 0, nullptr, &filler)));
    filler_ = std::thread([this, filler = std::move(filler), arrival]() mutable { Fill(filler, arrival); });
  }
  // Readers are gone by now; without them the filler runs to the end.
  ~ArrivingBytes() {
    stream_.Clear();
    filler_.join();
  }

  ArrivingBytes(const ArrivingBytes&) = delete;
  ArrivingBytes& operator=(const ArrivingBytes&) = delete;

  TMemoryStream& Stream() { return stream_; }

 private:
  void Fill(ArrivalFiller& filler, const Arrival& arrival) {
    std::mt19937 random(arrival.seed);
    while (!filler.Done()) {
      const size_t filled = filler.Filled();
      const size_t room = filler.WaitForRoom(std::chrono::steady_clock::now() + std::chrono::seconds(1));
      if (room <= filled) continue;
      const size_t piece = std::min(room - filled, 1 + random() % arrival.max_piece);
      std::memcpy(filler.Space(), bytes_.data() + filled, piece);
      filler.Arrived(piece);
      if (arrival.pause_every > 0 && random() % arrival.pause_every == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % arrival.pause_us));
      }
    }
  }

  const std::string bytes_;
  TMemoryStream stream_;
  std::thread filler_;
};

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_RECEIVER_ARRIVING_BYTES_H_
