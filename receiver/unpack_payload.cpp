#include "receiver/unpack_payload.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/exceptions.h"
#include "protocol/memory_stream.h"
#include "protocol/safe_array.h"
#include "receiver/decompression_stream.h"

namespace tarnwick {

namespace {

// Copies the first `payload_size` bytes of the array's storage into `copy`.
// The size comes from the peer, so it is checked against what the array
// holds before anything is read.
void CopyPayload(const Variant& payload, int32_t payload_size, TMemoryStream& copy) {
  const void* data = LockArray(payload);
  try {
    const SafeArray* array = payload.Resolved().Array();
    if (payload_size > 0 && static_cast<size_t>(payload_size) > array->StorageSize()) {
      throw EReadError("Stream read error");
    }
    copy.WriteBuffer(data, payload_size);  // a negative size fails here
  } catch (...) {
    UnlockArray(payload);
    throw;
  }
  UnlockArray(payload);
}

void InflateInto(TDecompressionStream& inflater, bool expect_stream, TStream& output) {
  auto chunk = std::make_unique_for_overwrite<uint8_t[]>(OutputChunkSize);
  for (;;) {
    int32_t n = inflater.Read(chunk.get(), OutputChunkSize);
    // A short read before the zlib stream's end means the payload was cut
    // off; that is damage, not success, and its partial piece is dropped.
    if (n < OutputChunkSize && expect_stream && !inflater.StreamEnded()) throw EDecompressionError("Error");
    if (n > 0) output.WriteBuffer(chunk.get(), n);
    if (n < OutputChunkSize) break;
  }
}

}  // namespace

void UnpackPayload(Variant& payload, int32_t payload_size, TStream& output) {
  // Declared first so that it outlives the inflater, which repositions it.
  TMemoryStream copy;
  CopyPayload(payload, payload_size, copy);
  ClearValue(payload);
  copy.SetPosition(0);

  TDecompressionStream inflater(copy);
  // An empty payload is an empty output, not a cut-off stream.
  InflateInto(inflater, payload_size > 0, output);
}

}  // namespace tarnwick
