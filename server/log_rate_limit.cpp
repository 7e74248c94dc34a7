/*
 * Refills a token bucket from the time between calls and spends one token per permitted line,
 * counting refusals until they are collected.
 */
#include "server/log_rate_limit.h"

#include <algorithm>
#include <utility>

namespace tarnwick {

void LogRateLimit::SetRate(int lines_per_second) {
  rate_ = std::max(lines_per_second, 0);
  tokens_ = rate_;
  last_ = Clock::time_point{};
}

bool LogRateLimit::Take(Clock::time_point now) {
  if (rate_ == 0) return true;
  if (last_ != Clock::time_point{} && now > last_)
    tokens_ = std::min<double>(rate_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
  // Never moves back, so an out-of-order `now` cannot earn the same interval twice; at rate 10, 50
  // ms earns half a token.
  if (last_ == Clock::time_point{} || now > last_) last_ = now;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  ++dropped_;
  return false;
}

int64_t LogRateLimit::TakeDropped() { return std::exchange(dropped_, 0); }

}  // namespace tarnwick
