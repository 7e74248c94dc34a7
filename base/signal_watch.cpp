/*
 * Delivers chosen signals as ordinary calls on a dedicated thread. The constructor blocks them,
 * opens a signalfd and starts the loop; the loop polls that descriptor together with the
 * cancellation's, and the destructor cancels, then joins.
 */
#include "base/signal_watch.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/retry.h"

namespace tarnwick {

SignalWatch::SignalWatch(std::initializer_list<int> signals, OnSignal on_signal) : on_signal_(std::move(on_signal)) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_.Reset(signalfd(-1, &set, SFD_CLOEXEC));
  if (!signal_fd_.Valid()) throw std::system_error(errno, std::generic_category(), "signalfd");
  thread_ = std::thread([this] { Watch(); });
}

SignalWatch::~SignalWatch() {
  assert(std::this_thread::get_id() != thread_.get_id());
  stop_->Cancel(nullptr);
  thread_.join();
}

void SignalWatch::Watch() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_.Get(), POLLIN, 0}, {stop_->Fd(), POLLIN, 0}};
    // The stop descriptor is checked before the read, so a signal that arrives together with the
    // cancel is not handed on.
    if (RetryOnInterrupt([&] { return poll(fds, 2, -1); }) < 0 || fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (read(signal_fd_.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    on_signal_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace tarnwick
