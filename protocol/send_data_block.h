#ifndef TARNWICK_PROTOCOL_SEND_DATA_BLOCK_H_
#define TARNWICK_PROTOCOL_SEND_DATA_BLOCK_H_

#include "protocol/data_block.h"

namespace tarnwick {

// How the interpreter sends blocks. With `wait_for_reply` the reply block is
// returned, every request that arrived meanwhile having been served; without
// it the call returns once the block is written. Returns null when no
// transport runs.
class ISendDataBlock {
 public:
  virtual RefPtr<IDataBlock> Transmit(const RefPtr<IDataBlock>& block, bool wait_for_reply) = 0;

 protected:
  ~ISendDataBlock() = default;
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_SEND_DATA_BLOCK_H_
