/*
 * Converts class ids to and from their braced text form. Parsing checks length and punctuation
 * first, then reads each hex group at its fixed position; the raising parse wraps the one that
 * returns nothing on bad text.
 */
#include "protocol/class_id_text.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "protocol/exceptions.h"

namespace tarnwick {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // toupper is undefined for negative values other than EOF, hence the unsigned char.
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at `pos`.
bool ReadHex(const std::string& text, size_t pos, int digits, uint64_t* out) {
  // Each digit shifts the earlier ones up by 4 bits: "1F" gives 1, then 16 + 15 = 31. The caller
  // guarantees that the positions exist.
  uint64_t value = 0;
  for (int i = 0; i < digits; ++i) {
    int d = HexDigit(text[pos + static_cast<size_t>(i)]);
    if (d < 0) return false;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  *out = value;
  return true;
}
}  // namespace

std::string ClassIdText(const GUID& id) {
  // 38 characters and the terminating null.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2, id.Data3,
                id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
  return text;
}

std::optional<GUID> TryParseClassIdText(const std::string& text) {
  // The length is tested first, which keeps every index used here and in ReadHex inside the text.
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' || text[19] != '-' ||
      text[24] != '-')
    return std::nullopt;
  GUID id;
  uint64_t v;
  if (!ReadHex(text, 1, 8, &v)) return std::nullopt;
  id.Data1 = static_cast<uint32_t>(v);
  if (!ReadHex(text, 10, 4, &v)) return std::nullopt;
  id.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 4, &v)) return std::nullopt;
  id.Data3 = static_cast<uint16_t>(v);
  // Where each byte's two digits start; the step from 22 to 25 skips the dash at 24.
  static constexpr size_t kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kByteAt[i], 2, &v)) return std::nullopt;
    id.Data4[i] = static_cast<uint8_t>(v);
  }
  return id;
}

GUID ParseClassIdText(const std::string& text) {
  if (auto id = TryParseClassIdText(text)) return *id;
  throw EOleSysError("Invalid class string", CO_E_CLASSSTRING);
}

}  // namespace tarnwick
