/*
 * Charges log lines to the budget bound to the calling thread, by line count and text bytes
 * together.
 */
#include "server/log_budget.h"

#include "server/server_log.h"

namespace tarnwick {

namespace {
thread_local LogBudget* current_budget = nullptr;
}

bool LogBudget::Take(size_t text_bytes) {
  if (spent_) return false;
  if (lines_ > 0 && text_bytes <= bytes_) {
    --lines_;
    bytes_ -= text_bytes;
    return true;
  }
  // One oversized text ends the budget with lines still left: at 3 lines and 10 bytes, Take(11)
  // and every later call are refused.
  spent_ = true;
  ConnectionLog("%s further messages suppressed", LogPeer().c_str());
  return false;
}

ThreadLogBudget::ThreadLogBudget(LogBudget& budget) : previous_(current_budget) { current_budget = &budget; }

ThreadLogBudget::~ThreadLogBudget() { current_budget = previous_; }

bool MayLog(size_t text_bytes) { return !current_budget || current_budget->Take(text_bytes); }

}  // namespace tarnwick
