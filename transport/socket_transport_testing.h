#ifndef TARNWICK_TRANSPORT_SOCKET_TRANSPORT_TESTING_H_
#define TARNWICK_TRANSPORT_SOCKET_TRANSPORT_TESTING_H_

// Test seam of the block transport (transport/socket_transport.h); only
// tests include this. The tool only ever opens its own connection.

#include "base/ref_counted.h"
#include "transport/socket_transport.h"

namespace tarnwick {

// A transport over a descriptor that is already connected (one end of a
// socket pair, or one a listener accepted). It owns the descriptor from
// here on and is open.
RefPtr<TSocketTransport> TransportOverConnectedSocket(int socket);

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_SOCKET_TRANSPORT_TESTING_H_
