#ifndef TARNWICK_PROTOCOL_CLASS_CATALOG_H_
#define TARNWICK_PROTOCOL_CLASS_CATALOG_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ole_types.h"

namespace tarnwick {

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

// The installed classes as the protocol and the transport read them: looked
// up by name or id and instantiated. Declared here so that the serving side
// needs no layer above it; the class registry (transport/) implements it.
// Implementations are thread-safe.
class ClassCatalog {
 public:
  virtual ~ClassCatalog() = default;

  virtual std::optional<GUID> ClassIdOfName(const std::string& name) const = 0;
  virtual std::optional<std::string> NameOfClassId(const GUID& class_id) const = 0;
  virtual std::optional<std::string> Value(const GUID& class_id, const std::string& value_name) const = 0;
  // A new instance asked for `iid`; raises EOleSysError "Class not
  // registered" or "Interface not supported".
  virtual RefPtr<IUnknown> CreateInstance(const GUID& class_id, const GUID& iid) const = 0;
  // Copies of every registration, in registration order.
  virtual std::vector<ClassRegistration> Classes() const = 0;
};

// A catalog without classes, for an interpreter that serves none: every
// lookup finds nothing.
const ClassCatalog& NoClasses();

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_CLASS_CATALOG_H_
