#include "transport/quit_signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/mutex.h"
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
  std::thread thread GUARDED_BY(mutex);
  int signal_fd GUARDED_BY(mutex) = -1;
  int stop_fd GUARDED_BY(mutex) = -1;
};

Waiter& TheWaiter() {
  static auto* waiter = new Waiter;
  return *waiter;
}

sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal or a dropped remote login.
  sigaddset(&set, SIGHUP);
  return set;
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

void WaitForSignals(int signal_fd, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    Quit(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace

void InstallQuitSignalHandling() {
  Waiter& waiter = TheWaiter();
  MutexLock lock(waiter.mutex);
  if (waiter.thread.joinable()) return;
  // Made now, so that the waiting thread never has to make it.
  try {
    QuitCancellation();
  } catch (const std::system_error& e) {
    throw Exception(Format("Cannot watch for quit signals: %s", std::strerror(e.code().value())));
  }
  sigset_t set = QuitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (signal_fd < 0 || stop_fd < 0) {
    int error = errno;
    if (signal_fd >= 0) close(signal_fd);
    if (stop_fd >= 0) close(stop_fd);
    throw Exception(Format("Cannot watch for quit signals: %s", std::strerror(error)));
  }
  waiter.signal_fd = signal_fd;
  waiter.stop_fd = stop_fd;
  waiter.thread = std::thread(WaitForSignals, signal_fd, stop_fd);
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
  MutexLock lock(waiter.mutex);
  if (!waiter.thread.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(waiter.stop_fd, &one, sizeof one);
  waiter.thread.join();
  close(waiter.signal_fd);
  close(waiter.stop_fd);
  waiter.signal_fd = waiter.stop_fd = -1;
}

}  // namespace tarnwick
