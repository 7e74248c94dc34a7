#ifndef TARNWICK_TRANSPORT_CLASS_REGISTRY_H_
#define TARNWICK_TRANSPORT_CLASS_REGISTRY_H_

#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "protocol/class_catalog.h"
#include "protocol/ole_types.h"

namespace tarnwick {

// The in-process registry of installed classes. Empty unless code registers
// classes, so in the tool every lookup is "not found". Thread-safe.
class ClassRegistry : public ClassCatalog {
 public:
  // The process-wide registry: what connections and servers read unless
  // they are given another catalog.
  static ClassRegistry& Instance();

  void Register(ClassRegistration registration);
  void Unregister(const GUID& class_id);

  std::optional<GUID> ClassIdOfName(const std::string& name) const override;
  std::optional<std::string> NameOfClassId(const GUID& class_id) const override;
  std::optional<std::string> Value(const GUID& class_id, const std::string& value_name) const override;
  RefPtr<IUnknown> CreateInstance(const GUID& class_id, const GUID& iid) const override;
  std::vector<ClassRegistration> Classes() const override;

 private:
  mutable Mutex mutex_;
  std::vector<ClassRegistration> classes_ GUARDED_BY(mutex_);
};

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_CLASS_REGISTRY_H_
