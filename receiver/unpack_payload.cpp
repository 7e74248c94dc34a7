#include "receiver/unpack_payload.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "protocol/exceptions.h"
#include "protocol/memory_stream.h"
#include "protocol/safe_array.h"
#include "protocol/variant_array.h"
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

// Takes the array's storage over instead of copying it when the value owns
// an unlocked array of raw elements; the array is left with no elements and
// is freed with the value. The checks and failures are those of the copy.
// False when the bytes must be copied.
bool TakePayload(Variant& payload, int32_t payload_size, TMemoryStream& copy) {
  if (payload.IsByRef()) return false;  // the referenced array is not ours
  SafeArray* array = payload.Array();
  if (!array || !array->IsRaw() || array->LockCount() > 0) return false;
  if (payload_size < 0) throw EWriteError("Stream write error");
  if (static_cast<size_t>(payload_size) > array->StorageSize()) throw EReadError("Stream read error");
  std::optional<ByteRange> storage = array->TakeRawStorage();
  if (!storage) return false;
  // Past payload_size the array's bytes are not part of the payload.
  copy.Adopt(storage->Part(0, static_cast<size_t>(payload_size)));
  return true;
}

void InflateInto(TDecompressionStream& inflater, bool expect_stream, TStream& output, const Cancellation* cancel) {
  auto chunk = std::make_unique_for_overwrite<uint8_t[]>(OutputChunkSize);
  for (;;) {
    if (cancel) cancel->ThrowIfCancelled();
    int32_t n = inflater.Read(chunk.get(), OutputChunkSize);
    // A short read before the zlib stream's end means the payload was cut
    // off; that is damage, not success, and its partial piece is dropped.
    if (n < OutputChunkSize && expect_stream && !inflater.StreamEnded()) throw EDecompressionError("Error");
    if (n > 0) output.WriteBuffer(chunk.get(), n);
    if (n < OutputChunkSize) break;
  }
}

}  // namespace

void UnpackPayload(Variant& payload, int32_t payload_size, TStream& output, InflaterKind inflater_kind,
                   const RefPtr<Cancellation>& cancel) {
  // Declared first so that it outlives the inflater, which repositions it.
  TMemoryStream copy;
  if (!TakePayload(payload, payload_size, copy)) CopyPayload(payload, payload_size, copy);
  ClearValue(payload);
  copy.SetPosition(0);

  // The copy's bytes are read where they lie: by the checked fast back end
  // while the walk finds them plain, by zlib from where it does not.
  TDecompressionStream inflater(copy, inflater_kind);
  // Read once, forward: what is inflated need not stay.
  inflater.GiveBackInput();
  // An empty payload is an empty output, not a cut-off stream.
  InflateInto(inflater, payload_size > 0, output, cancel.get());
}

}  // namespace tarnwick
