/*
 * Holds the exception constructors and the throwing helper that pair fixed texts with their status
 * codes.
 */
#include "protocol/exceptions.h"

#include "protocol/ole_types.h"

namespace tarnwick {

void ThrowStreamOutOfMemory() { throw EStreamError("Out of memory while expanding memory stream"); }

// The unsigned cast prints negative codes as eight hex digits: DISP_E_BADINDEX ends the text with
// $8002000B.
ESafeArrayError::ESafeArrayError(int32_t code)
    : ESafeArrayError(Format("Unexpected variant or safe array error: %s%.8X", "$", static_cast<uint32_t>(code)),
                      code) {}

ESafeArrayBoundsError::ESafeArrayBoundsError()
    : ESafeArrayError("Variant or safe array index out of bounds", DISP_E_BADINDEX) {}

ESafeArrayLockedError::ESafeArrayLockedError()
    : ESafeArrayError("Variant or safe array is locked", DISP_E_ARRAYISLOCKED) {}

}  // namespace tarnwick
