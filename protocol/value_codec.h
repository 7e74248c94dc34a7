#ifndef TARNWICK_PROTOCOL_VALUE_CODEC_H_
#define TARNWICK_PROTOCOL_VALUE_CODEC_H_

#include <cstdint>

#include "protocol/data_block.h"
#include "protocol/decode_budget.h"
#include "protocol/ole_types.h"
#include "protocol/variant.h"

namespace tarnwick {

// How deep encoded values may nest (references to variants, arrays of
// variants) before decoding gives up; keeps a hostile peer off our stack.
constexpr int MaxValueNesting = 64;

// What ReadValue reports besides the value.
struct ReadFlags {
  bool WasByRef = false;       // the type field had VT_BYREF
  bool WasVariantRef = false;  // the type field was exactly 0x4000
};

// What the codec needs of the connection's objects: objects travel as
// numbers, ours as slots of the local object table, the peer's as proxies.
class IObjectReferences {
 public:
  virtual ~IObjectReferences() = default;

  // The slot under which the peer may call the object `value` holds.
  virtual int32_t RegisterLocalObject(const Variant& value) = 0;
  // A local stand-in for the object the peer holds under `remote_object_id`;
  // never null.
  virtual RefPtr<IDispatch> NewProxy(int32_t remote_object_id) = 0;
};

// The wire form of a Variant. Writing registers every object it sends in
// the table; reading makes a proxy for every object it receives.
class ValueCodec {
 public:
  // `objects` must outlive the codec.
  explicit ValueCodec(IObjectReferences& objects) : objects_(objects) {}

  // `depth` is how deep the value sits inside an enclosing value (0 at the
  // top); past MaxValueNesting writing fails with EInterpreterError and
  // reading as an invalid packet. Reading charges what the value allocates
  // to `budget`, which covers every value read from the same block.
  void WriteValue(const Variant& value, IDataBlock& block, int depth = 0);
  Variant ReadValue(IDataBlock& block, DecodeBudget& budget, ReadFlags* flags = nullptr, int depth = 0);
  // One value on a budget of its own, sized by the block's body.
  Variant ReadValue(IDataBlock& block, ReadFlags* flags = nullptr);

 private:
  void WriteArrayValue(const Variant& value, IDataBlock& block, int depth);
  // `type_field` is the whole type field with VT_BYREF already cleared.
  Variant ReadArrayValue(uint32_t type_field, IDataBlock& block, DecodeBudget& budget, int depth);

  IObjectReferences& objects_;
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_VALUE_CODEC_H_
