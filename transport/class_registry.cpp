#include "transport/class_registry.h"

#include <cctype>
#include <cstdio>

#include "protocol/exceptions.h"

namespace tarnwick {

namespace {
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at `pos`.
bool ReadHex(const std::string& text, size_t pos, int digits, uint64_t* out) {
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
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2, id.Data3,
                id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                id.Data4[7]);
  return text;
}

std::optional<GUID> TryParseClassIdText(const std::string& text) {
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-')
    return std::nullopt;
  GUID id;
  uint64_t v;
  if (!ReadHex(text, 1, 8, &v)) return std::nullopt;
  id.Data1 = static_cast<uint32_t>(v);
  if (!ReadHex(text, 10, 4, &v)) return std::nullopt;
  id.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 4, &v)) return std::nullopt;
  id.Data3 = static_cast<uint16_t>(v);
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

ClassRegistry& ClassRegistry::Instance() {
  static ClassRegistry registry;
  return registry;
}

void ClassRegistry::Register(ClassRegistration registration) {
  std::lock_guard lock(mutex_);
  for (auto& existing : classes_) {
    if (existing.class_id == registration.class_id) {
      existing = std::move(registration);
      return;
    }
  }
  classes_.push_back(std::move(registration));
}

void ClassRegistry::Unregister(const GUID& class_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(classes_, [&](const ClassRegistration& r) { return r.class_id == class_id; });
}

std::optional<GUID> ClassRegistry::ClassIdOfName(const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (name.empty()) return std::nullopt;
  for (const auto& r : classes_)
    if (r.name == name) return r.class_id;
  return std::nullopt;
}

std::optional<std::string> ClassRegistry::NameOfClassId(const GUID& class_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : classes_)
    if (r.class_id == class_id && !r.name.empty()) return r.name;
  return std::nullopt;
}

std::optional<std::string> ClassRegistry::Value(const GUID& class_id, const std::string& value_name) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : classes_) {
    if (r.class_id != class_id) continue;
    auto it = r.values.find(value_name);
    if (it == r.values.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

RefPtr<IUnknown> ClassRegistry::CreateInstance(const GUID& class_id, const GUID& iid) const {
  std::function<RefPtr<IUnknown>()> factory;
  {
    std::lock_guard lock(mutex_);
    for (const auto& r : classes_)
      if (r.class_id == class_id) factory = r.factory;
  }
  if (!factory) throw EOleSysError("Class not registered", REGDB_E_CLASSNOTREG);
  RefPtr<IUnknown> instance = factory();
  RefPtr<IUnknown> face;
  if (!instance || instance->QueryInterface(iid, &face) != S_OK || !face)
    throw EOleSysError("Interface not supported", E_NOINTERFACE);
  return face;
}

std::vector<ClassRegistration> ClassRegistry::Classes() const {
  std::lock_guard lock(mutex_);
  return classes_;
}

}  // namespace tarnwick
