/*
 * Keeps class registrations in a vector that lookups scan from the front, under one mutex.
 * Register keeps at most one entry per class id, so a lookup by id has a single candidate. Ids,
 * names, values and the full list are returned as copies, which stay usable after the entry is
 * replaced or removed.
 */
#include "transport/class_registry.h"

#include "protocol/exceptions.h"

namespace tarnwick {

ClassRegistry& ClassRegistry::Instance() {
  static ClassRegistry registry;
  return registry;
}

void ClassRegistry::Register(ClassRegistration registration) {
  MutexLock lock(mutex_);
  for (auto& existing : classes_) {
    if (existing.class_id == registration.class_id) {
      // Replacing in place keeps the entry's position, which matters when two classes share a
      // name: ClassIdOfName returns the earlier one.
      existing = std::move(registration);
      return;
    }
  }
  classes_.push_back(std::move(registration));
}

void ClassRegistry::Unregister(const GUID& class_id) {
  MutexLock lock(mutex_);
  std::erase_if(classes_, [&](const ClassRegistration& r) { return r.class_id == class_id; });
}

std::optional<GUID> ClassRegistry::ClassIdOfName(const std::string& name) const {
  MutexLock lock(mutex_);
  // A class may be registered without a name; an empty query must not match it.
  if (name.empty()) return std::nullopt;
  for (const auto& r : classes_)
    if (r.name == name) return r.class_id;
  return std::nullopt;
}

std::optional<std::string> ClassRegistry::NameOfClassId(const GUID& class_id) const {
  MutexLock lock(mutex_);
  for (const auto& r : classes_)
    if (r.class_id == class_id && !r.name.empty()) return r.name;
  return std::nullopt;
}

std::optional<std::string> ClassRegistry::Value(const GUID& class_id, const std::string& value_name) const {
  MutexLock lock(mutex_);
  for (const auto& r : classes_) {
    if (r.class_id != class_id) continue;
    auto it = r.values.find(value_name);
    if (it == r.values.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

RefPtr<IUnknown> ClassRegistry::CreateInstance(const GUID& class_id, const GUID& iid) const {
  // Copied under the lock but run after its release, so a factory can call back into the registry
  // without deadlocking.
  std::function<RefPtr<IUnknown>()> factory;
  {
    MutexLock lock(mutex_);
    for (const auto& r : classes_)
      if (r.class_id == class_id) factory = r.factory;
  }
  // An entry registered without a factory ends here too, just like an unknown id.
  if (!factory) throw EOleSysError("Class not registered", REGDB_E_CLASSNOTREG);
  RefPtr<IUnknown> instance = factory();
  RefPtr<IUnknown> face;
  // A factory that returns null is also reported as E_NOINTERFACE.
  if (!instance || instance->QueryInterface(iid, &face) != S_OK || !face)
    throw EOleSysError("Interface not supported", E_NOINTERFACE);
  return face;
}

std::vector<ClassRegistration> ClassRegistry::Classes() const {
  MutexLock lock(mutex_);
  return classes_;
}

}  // namespace tarnwick
