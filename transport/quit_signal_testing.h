#ifndef TARNWICK_TRANSPORT_QUIT_SIGNAL_TESTING_H_
#define TARNWICK_TRANSPORT_QUIT_SIGNAL_TESTING_H_

// Test seams of the quit handling (transport/quit_signal.h); only tests
// include this. The tool quits once and never undoes it.

namespace tarnwick {

// Quits as a signal numbered `signal_number` would (0: plain "Interrupted").
void RequestQuit(int signal_number = 0);
// Forgets a quit: QuitCancellation() is a new, uncancelled one from here on.
// Whatever took the old one keeps it.
void ClearQuitRequest();
// Stops the thread that waits for the signals; they stay blocked in the
// calling thread.
void RemoveQuitSignalHandling();

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_QUIT_SIGNAL_TESTING_H_
