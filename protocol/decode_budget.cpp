/*
 * Checks each charge against what is left before adding it.
 */
#include "protocol/decode_budget.h"

#include "protocol/exceptions.h"

namespace tarnwick {

void DecodeBudget::Charge(size_t bytes) {
  // spent_ never exceeds limit_, so this subtraction cannot wrap, whereas adding `bytes` first
  // could.
  if (bytes > limit_ - spent_) throw Exception("Invalid data packet");
  spent_ += bytes;
}

void DecodeBudget::Charge(size_t count, size_t size) {
  if (size != 0 && count > (limit_ - spent_) / size) throw Exception("Invalid data packet");
  Charge(count * size);
}

}  // namespace tarnwick
