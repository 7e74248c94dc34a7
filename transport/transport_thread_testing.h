#ifndef TARNWICK_TRANSPORT_TRANSPORT_THREAD_TESTING_H_
#define TARNWICK_TRANSPORT_TRANSPORT_THREAD_TESTING_H_

// Test seam of the transport thread (transport/transport_thread.h); only
// tests include this.

#include <chrono>

#include "transport/transport_thread.h"

namespace tarnwick {

// True until the thread has let go of its transport.
bool HoldsTransport(const TTransportThread& thread);
// Waits until the run is over, at most `timeout`. Returns whether it is.
bool WaitForEnd(TTransportThread& thread, std::chrono::milliseconds timeout);

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_TRANSPORT_THREAD_TESTING_H_
