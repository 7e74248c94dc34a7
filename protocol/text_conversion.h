#ifndef TARNWICK_PROTOCOL_TEXT_CONVERSION_H_
#define TARNWICK_PROTOCOL_TEXT_CONVERSION_H_

#include <string>
#include <string_view>

namespace tarnwick {

// Conversions between the program's local text (8-bit, in the character set
// of the current locale, as set up by setlocale(LC_CTYPE, "")) and UTF-16.
// Neither ever fails: a character that has no form in the target, an invalid
// byte sequence or a lone surrogate becomes "?". Surrogate pairs survive a
// round trip through a locale that can spell them (UTF-8).
std::u16string LocalToUtf16(std::string_view text);
std::string Utf16ToLocal(std::u16string_view text);

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_TEXT_CONVERSION_H_
