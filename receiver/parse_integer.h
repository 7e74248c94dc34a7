#ifndef TARNWICK_RECEIVER_PARSE_INTEGER_H_
#define TARNWICK_RECEIVER_PARSE_INTEGER_H_

#include <cstdint>
#include <string>

namespace tarnwick {

// Converts the whole of `text` to a 32-bit signed integer. Accepted: leading
// spaces (not tabs), one optional "+" or "-", then either decimal digits
// within the 32-bit range, or a hexadecimal number introduced by "$", "x",
// "X", "0x" or "0X" with at most 8 significant digits, taken as the 32-bit
// pattern (so "$FFFFFFFF" is -1; "-" negates the pattern, wrapping). Nothing
// may follow the digits. Anything else raises EConvertError
// "'<text>' is not a valid integer value" with the text exactly as given.
int32_t ParseInteger(const std::string& text);

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_PARSE_INTEGER_H_
