#ifndef TARNWICK_TRANSPORT_CLASS_REGISTRY_H_
#define TARNWICK_TRANSPORT_CLASS_REGISTRY_H_

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ole_types.h"

namespace tarnwick {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string ClassIdText(const GUID& class_id);
// Either case accepted; raises EOleSysError "Invalid class string" for text
// that is no class id.
GUID ParseClassIdText(const std::string& text);
// The same parse, without raising.
std::optional<GUID> TryParseClassIdText(const std::string& text);

// What code registers about one class.
struct ClassRegistration {
  std::string name;  // the registered name; may be empty
  GUID class_id;
  std::map<std::string, std::string> values;  // registration values, e.g. "Sockets" = "1"
  std::vector<GUID> categories;
  bool remote_data_server = false;  // carries the remote-data-server marker
  bool has_type_library = false;
  std::string version;
  bool visual_control = false;
  std::function<RefPtr<IUnknown>()> factory;  // makes a new instance
};

// The in-process registry of installed classes. Empty unless code registers
// classes, so in the tool every lookup is "not found". Thread-safe.
class ClassRegistry {
 public:
  static ClassRegistry& Instance();

  void Register(ClassRegistration registration);
  void Unregister(const GUID& class_id);

  std::optional<GUID> ClassIdOfName(const std::string& name) const;
  std::optional<std::string> NameOfClassId(const GUID& class_id) const;
  std::optional<std::string> Value(const GUID& class_id, const std::string& value_name) const;
  // A new instance asked for `iid`; raises EOleSysError "Class not
  // registered" or "Interface not supported".
  RefPtr<IUnknown> CreateInstance(const GUID& class_id, const GUID& iid) const;
  // Copies of every registration, in registration order.
  std::vector<ClassRegistration> Classes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ClassRegistration> classes_;
};

}  // namespace tarnwick

#endif  // TARNWICK_TRANSPORT_CLASS_REGISTRY_H_
