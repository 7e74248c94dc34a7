#ifndef TARNWICK_TRANSPORT_TRANSPORT_H_
#define TARNWICK_TRANSPORT_TRANSPORT_H_

#include <cstdint>

#include "protocol/data_block.h"
#include "protocol/ole_types.h"
#include "protocol/ref_counted.h"

namespace tarnwick {

// How a connection drives its block transport.
class ITransport : public RefCounted {
 public:
  // A descriptor that polls readable when data (or the peer's close) waits
  // on the socket; -1 when the transport is not open.
  virtual int ReadinessEvent() = 0;
  virtual bool IsOpen() = 0;
  virtual void SetOpen(bool open) = 0;
  // One whole block, or null when none has begun to arrive (wait = false).
  virtual RefPtr<IDataBlock> ReadBlock(bool wait, int32_t context) = 0;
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
