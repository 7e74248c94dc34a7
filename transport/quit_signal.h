#ifndef TARNWICK_TRANSPORT_QUIT_SIGNAL_H_
#define TARNWICK_TRANSPORT_QUIT_SIGNAL_H_

#include <functional>

#include "protocol/ref_counted.h"
#include "transport/hand_off_queue.h"

namespace tarnwick {

// SIGINT, SIGTERM and SIGHUP tell the process to quit. They are blocked in the
// calling thread, and so in every thread started after it, and one thread of
// our own waits for them. A quit is recorded for good (QuitRequested), every
// reply queue that waits gets a quit entry and every registered wake-up is
// called; the process is never ended by the signal itself, so the one that
// waits or works notices and fails in the ordinary way.
//
// Call from main before any other thread starts. Further calls do nothing.
void InstallQuitSignalHandling();
// Stops the waiting thread; the signals stay blocked in the calling thread.
void RemoveQuitSignalHandling();

// Records a quit (`signal_number` 0 when no signal brought it), posts a quit
// entry to every reply queue that is waiting now and calls every wake-up.
// Returns whether a reply queue was waiting.
bool RequestQuit(int signal_number = 0);
bool QuitRequested();
// Raises Exception "Interrupted by SIGTERM" (SIGINT, SIGHUP, or plain "Interrupted"
// when no signal brought it) once a quit was requested.
void ThrowIfQuitRequested();
// Forgets a recorded quit, for a process that runs several fetches.
void ClearQuitRequest();

// Marks `queue` as waiting for as long as it lives. Nests. A wait that
// starts after a quit finds its quit entry at once.
class QuitWatch {
 public:
  explicit QuitWatch(RefPtr<HandOffQueue> queue);
  ~QuitWatch();

  QuitWatch(const QuitWatch&) = delete;
  QuitWatch& operator=(const QuitWatch&) = delete;

 private:
  RefPtr<HandOffQueue> queue_;
};

// Has `wake` called, on the signal-watching thread, when a quit is requested
// while this lives; never after the destructor has returned. A wait registers
// first and then tests QuitRequested() along with its own condition, so that
// no quit slips between the two. `wake` must not take a lock that is held
// while a QuitWake is destroyed.
class QuitWake {
 public:
  explicit QuitWake(std::function<void()> wake);
  ~QuitWake();

  QuitWake(const QuitWake&) = delete;
  QuitWake& operator=(const QuitWake&) = delete;

 private:
  std::function<void()> wake_;
};

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_QUIT_SIGNAL_H_
