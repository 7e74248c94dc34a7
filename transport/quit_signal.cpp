#include "transport/quit_signal.h"

#include <signal.h>

#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "base/mutex.h"
#include "base/signal_watch.h"
#include "protocol/exceptions.h"
#include "transport/quit_signal_testing.h"

namespace tarnwick {

namespace {

// The waiting thread may outlive main, so nothing it touches is ever
// destroyed.
struct QuitState {
  Mutex mutex;
  RefPtr<Cancellation> cancellation GUARDED_BY(mutex);
};

QuitState& TheQuit() {
  static auto* quit = new QuitState;
  return *quit;
}

struct Waiter {
  Mutex mutex;
  std::unique_ptr<SignalWatch> watch GUARDED_BY(mutex);
};

Waiter& TheWaiter() {
  static auto* waiter = new Waiter;
  return *waiter;
}

const char* QuitMessage(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "Interrupted by SIGINT";
    case SIGTERM:
      return "Interrupted by SIGTERM";
    case SIGHUP:
      return "Interrupted by SIGHUP";
    default:
      return "Interrupted";
  }
}

void Quit(int signal_number) {
  QuitCancellation()->Cancel(std::make_exception_ptr(Exception(QuitMessage(signal_number))));
}

}  // namespace

void InstallQuitSignalHandling() {
  Waiter& waiter = TheWaiter();
  MutexLock lock(waiter.mutex);
  if (waiter.watch) return;
  try {
    // Made now, so that the waiting thread never has to make it.
    QuitCancellation();
    // A closed terminal or a dropped remote login quits as well.
    waiter.watch = std::make_unique<SignalWatch>(std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP}, Quit);
  } catch (const std::system_error& e) {
    throw Exception(Format("Cannot watch for quit signals: %s", std::strerror(e.code().value())));
  }
}

RefPtr<Cancellation> QuitCancellation() {
  QuitState& quit = TheQuit();
  MutexLock lock(quit.mutex);
  if (!quit.cancellation) quit.cancellation = MakeRef<Cancellation>();
  return quit.cancellation;
}

// ---- Test seams ----

void RequestQuit(int signal_number) { Quit(signal_number); }

void ClearQuitRequest() {
  QuitState& quit = TheQuit();
  MutexLock lock(quit.mutex);
  quit.cancellation = MakeRef<Cancellation>();
}

void RemoveQuitSignalHandling() {
  Waiter& waiter = TheWaiter();
  std::unique_ptr<SignalWatch> watch;
  {
    MutexLock lock(waiter.mutex);
    watch = std::move(waiter.watch);
  }
  // Joined unlocked: a quit under way runs wakes on its thread.
  watch.reset();
}

}  // namespace tarnwick
