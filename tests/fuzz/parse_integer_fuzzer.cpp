// Parses arbitrary port texts and holds every answer against a plain
// reference reading of the same grammar: leading spaces, one optional sign,
// then "$", "x", "X", "0x" or "0X" and hexadecimal digits (at most 8
// significant, taken as the 32-bit pattern, a minus negating it with
// wrap-around) or decimal digits within the 32-bit range, and nothing after.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/exceptions.h"
#include "receiver/parse_integer.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarnwick::fuzz {
namespace {

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDecimal(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<int32_t> Reference(const std::string& text) {
  size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos) return std::nullopt;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';

  std::string digits;
  bool hex = false;
  if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) {
    hex = true;
    digits = text.substr(i + 2);
  } else if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    digits = text.substr(i + 1);
  } else {
    digits = text.substr(i);
  }
  if (digits.empty()) return std::nullopt;

  if (hex) {
    for (char c : digits)
      if (HexValue(c) < 0) return std::nullopt;
    size_t first = digits.find_first_not_of('0');
    std::string significant = first == std::string::npos ? "" : digits.substr(first);
    if (significant.size() > 8) return std::nullopt;
    uint32_t pattern = 0;
    for (char c : significant) pattern = pattern * 16 + static_cast<uint32_t>(HexValue(c));
    return static_cast<int32_t>(negative ? 0u - pattern : pattern);
  }
  for (char c : digits)
    if (!IsDecimal(c)) return std::nullopt;
  // Wide enough for any run of digits that can still be in range.
  size_t first = digits.find_first_not_of('0');
  std::string significant = first == std::string::npos ? "" : digits.substr(first);
  if (significant.size() > 10) return std::nullopt;
  int64_t magnitude = 0;
  for (char c : significant) magnitude = magnitude * 10 + (c - '0');
  int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace
}  // namespace tarnwick::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::fuzz;
  // A command-line argument ends at its first zero byte.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));

  int32_t value = 0;
  Outcome outcome = Guard([&] { value = ParseInteger(text); });
  std::optional<int32_t> expected = Reference(text);
  if (expected) {
    FUZZ_CHECK_MSG(!outcome.threw, text + " -> " + outcome.message);
    FUZZ_CHECK_MSG(value == *expected, text + " -> " + std::to_string(value));
  } else {
    FUZZ_CHECK_MSG(outcome.Failed(typeid(EConvertError), "'" + text + "' is not a valid integer value"),
                   text + " -> " + (outcome.threw ? outcome.message : std::to_string(value)));
  }
  return 0;
}
