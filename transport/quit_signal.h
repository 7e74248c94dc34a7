#ifndef TARNWICK_TRANSPORT_QUIT_SIGNAL_H_
#define TARNWICK_TRANSPORT_QUIT_SIGNAL_H_

#include "protocol/ref_counted.h"
#include "transport/hand_off_queue.h"

namespace tarnwick {

// SIGINT and SIGTERM tell the process to quit. They are blocked in the
// calling thread, and so in every thread started after it, and one thread of
// our own waits for them. When one arrives while a connection waits for a
// reply, every waiting reply queue gets a quit entry and the waits end; when
// nothing waits, the signal's default action ends the process as usual.
//
// Call from main before any other thread starts. Further calls do nothing.
void InstallQuitSignalHandling();
// Stops the waiting thread; the signals stay blocked in the calling thread.
void RemoveQuitSignalHandling();

// Posts a quit entry to every reply queue that is waiting now. Returns false
// when none is.
bool RequestQuit();

// Marks `queue` as waiting for as long as it lives. Nests.
class QuitWatch {
 public:
  explicit QuitWatch(RefPtr<HandOffQueue> queue);
  ~QuitWatch();

  QuitWatch(const QuitWatch&) = delete;
  QuitWatch& operator=(const QuitWatch&) = delete;

 private:
  RefPtr<HandOffQueue> queue_;
};

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_QUIT_SIGNAL_H_
