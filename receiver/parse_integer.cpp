/*
 * Reads the text once from left to right with a single index: spaces, sign, prefix, then digits to
 * the very end. Both number forms build an unsigned value and apply the sign last, and a rejected
 * text leaves through NotAnInteger.
 */
#include "receiver/parse_integer.h"

#include "protocol/exceptions.h"

namespace tarnwick {

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

[[noreturn]] void NotAnInteger(const std::string& text) {
  throw EConvertError(Format("'%s' is not a valid integer value", text.c_str()));
}

}  // namespace

int32_t ParseInteger(const std::string& text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && text[i] == ' ') ++i;

  bool negative = false;
  if (i < n && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }

  bool hex = false;
  if (i < n && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    i += 1;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }

  if (i >= n) NotAnInteger(text);  // a sign or prefix with no digit after it

  if (hex) {
    uint32_t pattern = 0;
    for (; i < n; ++i) {
      int digit = HexDigitValue(text[i]);
      if (digit < 0) NotAnInteger(text);
      // A ninth significant digit would push bits out of the pattern.
      if (pattern >> 28 != 0) NotAnInteger(text);
      pattern = (pattern << 4) | static_cast<uint32_t>(digit);
    }
    // Unsigned negation wraps without overflow: "-$1" gives 0xFFFFFFFF, which is -1, and
    // "-$80000000" stays the lowest integer.
    return static_cast<int32_t>(negative ? 0u - pattern : pattern);
  }

  // Accumulated as a magnitude; "-2147483648" has no positive counterpart.
  const uint32_t limit = negative ? 2147483648u : 2147483647u;
  uint32_t magnitude = 0;
  for (; i < n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') NotAnInteger(text);
    uint32_t digit = static_cast<uint32_t>(c - '0');
    // Tested before multiplying, so magnitude cannot pass the limit. With limit 2147483647 and
    // magnitude 214748364, digit 7 passes as (limit - 7) / 10 is 214748364, but digit 8 gives
    // 214748363 and is refused.
    if (magnitude > (limit - digit) / 10) NotAnInteger(text);
    magnitude = magnitude * 10 + digit;
  }
  return static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
}

}  // namespace tarnwick
