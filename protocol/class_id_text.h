#ifndef TARNWICK_PROTOCOL_CLASS_ID_TEXT_H_
#define TARNWICK_PROTOCOL_CLASS_ID_TEXT_H_

#include <optional>
#include <string>

#include "protocol/ole_types.h"

namespace tarnwick {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string ClassIdText(const GUID& class_id);
// Either case accepted; raises EOleSysError "Invalid class string" for text
// that is no class id.
GUID ParseClassIdText(const std::string& text);
// The same parse, without raising.
std::optional<GUID> TryParseClassIdText(const std::string& text);

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_CLASS_ID_TEXT_H_
