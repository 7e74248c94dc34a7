#ifndef TARNWICK_TRANSPORT_QUIT_SIGNAL_H_
#define TARNWICK_TRANSPORT_QUIT_SIGNAL_H_

#include "base/cancellation.h"
#include "base/ref_counted.h"

namespace tarnwick {

// SIGINT, SIGTERM and SIGHUP tell the process to quit. They are blocked in the
// calling thread, and so in every thread started after it, and one thread of
// our own waits for them. A quit cancels QuitCancellation(); the process is
// never ended by the signal itself, so the one that waits or works notices
// and fails in the ordinary way. The quit's wakes run on that thread,
// which holds no lock of ours meanwhile.
//
// Call from main before any other thread starts. Further calls do nothing.
void InstallQuitSignalHandling();

// The process's quit: cancelled for good when the process is told to quit,
// with Exception "Interrupted by SIGTERM" (SIGINT, SIGHUP) as its reason.
// Every wait that a quit must end is given it, or a child of it.
RefPtr<Cancellation> QuitCancellation();

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_QUIT_SIGNAL_H_
