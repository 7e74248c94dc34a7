#include "transport/quit_signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "protocol/exceptions.h"
#include "protocol/mutex.h"

namespace tarnwick {

namespace {

// Whom a quit request reaches.
struct Registry {
  Mutex mutex;
  // One entry per active QuitWatch; a queue appears once per nested wait.
  std::vector<RefPtr<HandOffQueue>> queues GUARDED_BY(mutex);
  // The live QuitWake objects, which unregister themselves.
  std::vector<const std::function<void()>*> wakes GUARDED_BY(mutex);
};

// The waiting thread may outlive main, so nothing it touches is ever
// destroyed.
Registry& TheRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

std::atomic<bool> quit_requested{false};
std::atomic<int> quit_signal_number{0};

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
    RequestQuit(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace

void InstallQuitSignalHandling() {
  Waiter& waiter = TheWaiter();
  MutexLock lock(waiter.mutex);
  if (waiter.thread.joinable()) return;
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

bool RequestQuit(int signal_number) {
  Registry& registry = TheRegistry();
  MutexLock lock(registry.mutex);
  // Recorded before anyone is woken, so that every woken wait sees it.
  quit_signal_number.store(signal_number);
  quit_requested.store(true);
  for (const auto& queue : registry.queues) queue->PostQuit();  // PostQuit posts once per queue
  for (const auto* wake : registry.wakes) (*wake)();
  return !registry.queues.empty();
}

bool QuitRequested() { return quit_requested.load(); }

void ThrowIfQuitRequested() {
  if (!QuitRequested()) return;
  switch (quit_signal_number.load()) {
    case SIGINT:
      throw Exception("Interrupted by SIGINT");
    case SIGTERM:
      throw Exception("Interrupted by SIGTERM");
    case SIGHUP:
      throw Exception("Interrupted by SIGHUP");
    default:
      throw Exception("Interrupted");
  }
}

void ClearQuitRequest() {
  MutexLock lock(TheRegistry().mutex);
  quit_requested.store(false);
  quit_signal_number.store(0);
}

QuitWatch::QuitWatch(RefPtr<HandOffQueue> queue) : queue_(std::move(queue)) {
  Registry& registry = TheRegistry();
  MutexLock lock(registry.mutex);
  registry.queues.push_back(queue_);
  if (quit_requested.load()) queue_->PostQuit();
}

QuitWatch::~QuitWatch() {
  Registry& registry = TheRegistry();
  MutexLock lock(registry.mutex);
  auto& queues = registry.queues;
  auto it = std::find(queues.begin(), queues.end(), queue_);
  if (it != queues.end()) queues.erase(it);
}

QuitWake::QuitWake(std::function<void()> wake) : wake_(std::move(wake)) {
  Registry& registry = TheRegistry();
  MutexLock lock(registry.mutex);
  registry.wakes.push_back(&wake_);
}

QuitWake::~QuitWake() {
  // Taking the lock also waits for a call of wake_ that is under way.
  Registry& registry = TheRegistry();
  MutexLock lock(registry.mutex);
  auto& wakes = registry.wakes;
  wakes.erase(std::find(wakes.begin(), wakes.end(), &wake_));
}

}  // namespace tarnwick
