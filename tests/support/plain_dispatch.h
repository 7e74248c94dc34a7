#ifndef TARNWICK_TESTS_SUPPORT_PLAIN_DISPATCH_H_
#define TARNWICK_TESTS_SUPPORT_PLAIN_DISPATCH_H_

// Header only: the fuzz targets use it too, without the test support library.

#include <cstdint>

#include "protocol/ole_types.h"

namespace tarnwick::testing {

// The part of a local test object that is the same for all of them: it
// answers for IDispatch and IUnknown and has no type information. A double
// derives from it and gives GetIDsOfNames and Invoke.
class PlainDispatch : public IDispatch {
 public:
  HRESULT QueryInterface(const GUID& iid, RefPtr<IUnknown>* out) override {
    if (iid != IID_IDispatch && iid != IID_IUnknown) return E_NOINTERFACE;
    *out = RefPtr<IUnknown>(this);
    return S_OK;
  }
  HRESULT GetTypeInfoCount(uint32_t* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(uint32_t, LCID, RefPtr<IUnknown>*) override { return E_NOTIMPL; }
};

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_SUPPORT_PLAIN_DISPATCH_H_
