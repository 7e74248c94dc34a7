#ifndef TARNWICK_RECEIVER_UNPACK_PAYLOAD_H_
#define TARNWICK_RECEIVER_UNPACK_PAYLOAD_H_

#include <cstdint>

#include "base/cancellation.h"
#include "base/ref_counted.h"
#include "protocol/stream.h"
#include "protocol/variant.h"
#include "receiver/inflater.h"

namespace tarnwick {

// The inflated output goes to the output stream in pieces of this size.
constexpr int32_t OutputChunkSize = 16384;

// Inflates the zlib stream held in the first `payload_size` bytes of the
// array in `payload` (raw element storage, whatever the element type) into
// `output`. The bytes are taken out of the array first (its storage taken
// over when `payload` owns it unlocked, copied otherwise) and `payload` is
// left VT_EMPTY.
//
// Failures: a payload that is no array (nor a reference to one) raises
// EVariantInvalidArgError "Invalid argument"; a negative size EWriteError
// "Stream write error"; a size beyond the array's data EReadError "Stream
// read error"; damaged, cut-off or dictionary-needing compressed data
// EDecompressionError "Error", with only whole pieces written before; an
// output that takes fewer bytes than given EWriteError "Stream write error".
// A size of 0 writes nothing and succeeds.
//
// With `inflater` other than zlib (the default is igzip where it is built
// in, see DefaultInflater), that back end reads what a walk through the
// stream, on a second thread, has found plain, and zlib reads the rest (the
// final block, and anything odd or damaged) and judges every fault; with
// zlib, or a back end that is not built in, zlib reads it all. The result is
// zlib's whatever the back end.
//
// Inflating stops with the reason `cancel` is cancelled with (the process's
// quit, for the tool), looked at between output pieces.
//
// The array's bytes may still be arriving (a reply taken apart while it
// comes): they are then inflated as they come and given back once used, and
// a failure of their transfer is raised when the inflater needs bytes that
// will not come. What comes after the payload is the connection's to wait
// for (TStreamedConnection::Transmit).
void UnpackPayload(Variant& payload, int32_t payload_size, TStream& output, InflaterKind inflater,
                   const RefPtr<Cancellation>& cancel);

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_UNPACK_PAYLOAD_H_
