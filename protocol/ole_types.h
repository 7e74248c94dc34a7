#ifndef TARNWICK_PROTOCOL_OLE_TYPES_H_
#define TARNWICK_PROTOCOL_OLE_TYPES_H_

// The late-binding vocabulary of OLE Automation (a published standard): type
// codes, status codes, class ids and the dispatch interface. Linux has none
// of it, so this is a small layer of our own.

#include <cstdint>
#include <string>

#include "base/ref_counted.h"

namespace tarnwick {

using HRESULT = int32_t;
using DISPID = int32_t;
using LCID = uint32_t;
using VarType = uint16_t;

// Variant type codes.
constexpr VarType VT_EMPTY = 0;
constexpr VarType VT_NULL = 1;
constexpr VarType VT_I2 = 2;
constexpr VarType VT_I4 = 3;
constexpr VarType VT_R4 = 4;
constexpr VarType VT_R8 = 5;
constexpr VarType VT_CY = 6;
constexpr VarType VT_DATE = 7;
constexpr VarType VT_BSTR = 8;
constexpr VarType VT_DISPATCH = 9;
constexpr VarType VT_ERROR = 10;
constexpr VarType VT_BOOL = 11;
constexpr VarType VT_VARIANT = 12;
constexpr VarType VT_UNKNOWN = 13;
constexpr VarType VT_DECIMAL = 14;
constexpr VarType VT_I1 = 16;
constexpr VarType VT_UI1 = 17;
constexpr VarType VT_UI2 = 18;
constexpr VarType VT_UI4 = 19;
constexpr VarType VT_I8 = 20;
constexpr VarType VT_TYPEMASK = 0x0FFF;
constexpr VarType VT_ARRAY = 0x2000;
constexpr VarType VT_BYREF = 0x4000;

// Status codes.
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000Du);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);

// Invoke flags and special dispatch ids.
constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
constexpr uint16_t DISPATCH_PROPERTYPUTREF = 8;
constexpr DISPID DISPID_PROPERTYPUT = -3;

// A 16-byte class or interface id.
struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  friend bool operator==(const GUID&, const GUID&) = default;
};

constexpr GUID GUID_NULL{};
constexpr GUID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID IID_IDataIntercept{0xB249776B, 0xE429, 0x11D1, {0xAA, 0xA4, 0x00, 0xC0, 0x4F, 0xA3, 0x5C, 0xFA}};

class Variant;

// Base of every counted object that can be held in a Variant.
class IUnknown : public RefCounted {
 public:
  // Answers this object for the interface ids it implements, else E_NOINTERFACE.
  virtual HRESULT QueryInterface(const GUID& iid, RefPtr<IUnknown>* out) = 0;
};

struct DISPPARAMS {
  Variant* rgvarg = nullptr;  // arguments, last argument of the call first
  DISPID* rgdispidNamedArgs = nullptr;
  uint32_t cArgs = 0;
  uint32_t cNamedArgs = 0;
};

struct EXCEPINFO {
  uint16_t wCode = 0;
  std::u16string bstrSource;
  std::u16string bstrDescription;
  std::u16string bstrHelpFile;
  uint32_t dwHelpContext = 0;
  HRESULT scode = 0;
};

// The late-binding face: names to dispatch ids, then invoke by id.
class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, LCID locale, RefPtr<IUnknown>* type_info) = 0;
  // `names` are zero-terminated UTF-16 texts.
  virtual HRESULT GetIDsOfNames(const GUID& iid, const char16_t* const* names, uint32_t name_count, LCID locale,
                                DISPID* ids) = 0;
  // `result` and `arg_error` may be null.
  virtual HRESULT Invoke(DISPID id, const GUID& iid, LCID locale, uint16_t flags, DISPPARAMS* params, Variant* result,
                         EXCEPINFO* excep_info, uint32_t* arg_error) = 0;
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_OLE_TYPES_H_
