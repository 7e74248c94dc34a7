#ifndef TARNWICK_PROTOCOL_DECODE_BUDGET_H_
#define TARNWICK_PROTOCOL_DECODE_BUDGET_H_

#include <cstddef>
#include <cstdint>

namespace tarnwick {

// What decoding the values of one received block may allocate. A few bytes
// on the wire can stand for far more memory (every 4-byte VT_EMPTY element of
// an array costs a whole Variant), so each allocation a decoded value makes
// is charged here before it is made, and a block that would cost more than
// its share fails as "Invalid data packet" with the memory not yet taken.
//
// The share is kFloor plus kPerBodyByte for every byte of the body, never
// more than kCeiling. Texts and raw arrays cost about their wire size, so
// only blocks made mostly of tiny elements reach the limit.
class DecodeBudget {
 public:
  static constexpr size_t kFloor = size_t{1} << 20;
  static constexpr size_t kPerBodyByte = 4;
  // One raw array at the largest storage an array may have still fits.
  static constexpr size_t kCeiling = (size_t{1} << 31) + kFloor;
  // What the heap adds to every allocation, roughly; charged with each one.
  static constexpr size_t kPerAllocation = 16;

  static constexpr size_t LimitFor(int64_t body_size) {
    if (body_size <= 0) return kFloor;
    const auto body = static_cast<size_t>(body_size);
    if (body > (kCeiling - kFloor) / kPerBodyByte) return kCeiling;
    return kFloor + kPerBodyByte * body;
  }

  explicit DecodeBudget(int64_t body_size) : limit_(LimitFor(body_size)) {}

  // Raises Exception "Invalid data packet" when `bytes` more would pass the
  // limit; nothing is charged then.
  void Charge(size_t bytes);
  // Charges `count` items of `size` bytes each, overflow-safe.
  void Charge(size_t count, size_t size);

  size_t Spent() const noexcept { return spent_; }
  size_t Limit() const noexcept { return limit_; }

 private:
  size_t limit_;
  size_t spent_ = 0;
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_DECODE_BUDGET_H_
