#ifndef TARNWICK_SERVER_LOG_RATE_LIMIT_H_
#define TARNWICK_SERVER_LOG_RATE_LIMIT_H_

#include <chrono>
#include <cstdint>

namespace tarnwick {

// Lines per second for the whole server, whatever the number of clients: a
// bucket that holds one second's worth of lines and refills as time
// passes. Not thread-safe; the log holds it under its lock.
class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // 0 sets no bound.
  explicit LogRateLimit(int lines_per_second = 0) { SetRate(lines_per_second); }
  void SetRate(int lines_per_second);

  // Whether a line may be written at `now`; a refused one counts as dropped.
  bool Take(Clock::time_point now);
  // Lines dropped since the last call.
  int64_t TakeDropped();

 private:
  int rate_ = 0;
  double tokens_ = 0;
  Clock::time_point last_{};
  int64_t dropped_ = 0;
};

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_LOG_RATE_LIMIT_H_
