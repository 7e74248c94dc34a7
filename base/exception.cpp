/*
 * Builds text for failure messages, either formatted by measuring first and then writing, or taken
 * from the system and trimmed at its end.
 */
#include "base/exception.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tarnwick {

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

std::string SystemErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling buffer.
  std::string text = strerror_r(error, buffer, sizeof buffer);
  while (!text.empty()) {
    // Unsigned, so that bytes above 0x7F do not compare as negative and get trimmed.
    unsigned char last = static_cast<unsigned char>(text.back());
    if (last > ' ' && last != 0x7F && last != '.') break;
    text.pop_back();
  }
  return text;
}

}  // namespace tarnwick
