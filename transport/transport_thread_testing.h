#ifndef TARNWICK_TRANSPORT_TRANSPORT_THREAD_TESTING_H_
#define TARNWICK_TRANSPORT_TRANSPORT_THREAD_TESTING_H_

// Test seam of the transport thread (transport/transport_thread.h); only
// tests include this. The tool's owner thread runs no loop that delivers
// end notices.

#include "transport/transport_thread.h"

namespace tarnwick {

// Runs the end notice on the calling thread, as an owner loop would, if the
// thread has ended with it still set. Returns whether it ran.
bool DeliverEndNotice(TTransportThread& thread);

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_TRANSPORT_THREAD_TESTING_H_
