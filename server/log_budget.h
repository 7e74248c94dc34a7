#ifndef TARNWICK_SERVER_LOG_BUDGET_H_
#define TARNWICK_SERVER_LOG_BUDGET_H_

#include <cstddef>

namespace tarnwick {

// How much one connection may add to the log besides its connect and
// disconnect lines. Past the budget one line says that further messages are
// suppressed and the rest are dropped, so a client cannot grow the log by
// more than a bounded amount per connection.
class LogBudget {
 public:
  LogBudget(int lines, size_t bytes) : lines_(lines), bytes_(bytes) {}

  // Whether a line carrying `text_bytes` of the client's own text may still
  // be written. The first refusal writes the notice.
  bool Take(size_t text_bytes);

 private:
  int lines_;
  size_t bytes_;
  bool spent_ = false;
};

// Makes a budget the calling thread's for as long as this object lives.
class ThreadLogBudget {
 public:
  explicit ThreadLogBudget(LogBudget& budget);
  ~ThreadLogBudget();
  ThreadLogBudget(const ThreadLogBudget&) = delete;
  ThreadLogBudget& operator=(const ThreadLogBudget&) = delete;

 private:
  LogBudget* previous_;
};

// Whether a line about the connection the calling thread serves may go to
// the log; always true on a thread without a budget.
bool MayLog(size_t text_bytes = 0);

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_LOG_BUDGET_H_
