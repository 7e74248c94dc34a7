/*
 * Supplies one shared catalog with nothing in it, so that code needing a ClassCatalog reference
 * can run without registered classes.
 */
#include "protocol/class_catalog.h"

#include "protocol/exceptions.h"

namespace tarnwick {

namespace {

class EmptyCatalog : public ClassCatalog {
 public:
  std::optional<GUID> ClassIdOfName(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> NameOfClassId(const GUID&) const override { return std::nullopt; }
  std::optional<std::string> Value(const GUID&, const std::string&) const override { return std::nullopt; }
  // Raises instead of returning null, so callers handle it like any unregistered class.
  RefPtr<IUnknown> CreateInstance(const GUID&, const GUID&) const override {
    throw EOleSysError("Class not registered", REGDB_E_CLASSNOTREG);
  }
  std::vector<ClassRegistration> Classes() const override { return {}; }
};

}  // namespace

const ClassCatalog& NoClasses() {
  // Built on the first call, which C++ guards against racing threads.
  static const EmptyCatalog catalog;
  return catalog;
}

}  // namespace tarnwick
