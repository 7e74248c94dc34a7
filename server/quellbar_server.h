#ifndef TARNWICK_SERVER_QUELLBAR_SERVER_H_
#define TARNWICK_SERVER_QUELLBAR_SERVER_H_

#include <memory>

#include "protocol/ole_types.h"
#include "server/payload_cache.h"
#include "transport/class_registry.h"

namespace tarnwick {

// Registered name and class id of the served application server.
inline constexpr const char* kQuellbarServerName = "QuellbarAppServer.QuellbarServer";
inline constexpr GUID kQuellbarServerClassId{
    0x6A3E1F52, 0x94C7, 0x4B0D, {0x8E, 0x21, 0x5C, 0x07, 0xA9, 0x3D, 0x61, 0xF4}};
inline constexpr DISPID kReadDBFileId = 1;

// The application server object: its one method, ReadDBFile(var Size:
// Integer), sets Size to the payload's byte count and returns the payload
// as a one-dimensional byte array.
class QuellbarServer : public IDispatch {
 public:
  explicit QuellbarServer(std::shared_ptr<PayloadCache> payload);

  HRESULT QueryInterface(const GUID& iid, RefPtr<IUnknown>* out) override;
  HRESULT GetTypeInfoCount(uint32_t* count) override;
  HRESULT GetTypeInfo(uint32_t index, LCID locale, RefPtr<IUnknown>* type_info) override;
  HRESULT GetIDsOfNames(const GUID& iid, const char16_t* const* names, uint32_t name_count, LCID locale,
                        DISPID* ids) override;
  // Raises Exception when the file cannot be served; the caller answers it
  // with an error reply.
  HRESULT Invoke(DISPID id, const GUID& iid, LCID locale, uint16_t flags, DISPPARAMS* params, Variant* result,
                 EXCEPINFO* excep_info, uint32_t* arg_error) override;

 private:
  std::shared_ptr<PayloadCache> payload_;
};

// Registers the class ("Sockets" = "1") in `registry`.
void RegisterQuellbarServer(ClassRegistry& registry, std::shared_ptr<PayloadCache> payload);

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_QUELLBAR_SERVER_H_
