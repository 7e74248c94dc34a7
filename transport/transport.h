#ifndef TARNWICK_TRANSPORT_TRANSPORT_H_
#define TARNWICK_TRANSPORT_TRANSPORT_H_

#include <cstdint>

#include "base/cancellation.h"
#include "base/ref_counted.h"
#include "protocol/data_block.h"
#include "protocol/ole_types.h"

namespace tarnwick {

// How a connection drives its block transport.
class ITransport : public RefCounted {
 public:
  // A descriptor that polls readable when data (or the peer's close) waits
  // on the socket; -1 when the transport is not open.
  virtual int ReadinessEvent() = 0;
  virtual bool IsOpen() const = 0;
  virtual void SetOpen(bool open) = 0;
  // One whole block, or null when none has begun to arrive (wait = false).
  // A transport may hand out a large block while its body is still
  // arriving; CompleteBlock must then be called next, on the same thread,
  // and reads the rest into it.
  virtual RefPtr<IDataBlock> ReadBlock(bool wait, int32_t context) = 0;
  // Reads the rest of the body of the block that ReadBlock handed out still
  // arriving, keeping no further ahead of its readers than they let it (see
  // Arrival). A failure ends the block's arrival (its readers raise it too)
  // and is raised here. Nothing to do otherwise.
  virtual void CompleteBlock() {}
  // The waits of the transport and of its arriving blocks' readers end, with
  // its reason, once `cancel` is cancelled.
  virtual void SetCancellation(RefPtr<Cancellation> cancel) { (void)cancel; }
  virtual int32_t WriteBlock(const RefPtr<IDataBlock>& block) = 0;
};

// Sees every block in each direction and may change it.
class IDataIntercept : public IUnknown {
 public:
  virtual void Incoming(const RefPtr<IDataBlock>& block) = 0;
  virtual void Outgoing(const RefPtr<IDataBlock>& block) = 0;
};

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_TRANSPORT_H_
