#ifndef TARNWICK_TESTS_PROTOCOL_RECORDING_SENDER_H_
#define TARNWICK_TESTS_PROTOCOL_RECORDING_SENDER_H_

// Test doubles for the interpreter's side of the connection: a sender that
// records every block handed to it and answers waiting requests with
// scripted replies, and a small builder for expected wire bytes.

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "protocol/data_block.h"
#include "protocol/ole_types.h"
#include "protocol/send_data_block.h"
#include "protocol/variant.h"
#include "tests/support/plain_dispatch.h"

namespace tarnwick::testing {

using Bytes = std::vector<uint8_t>;

// The body of a block as it would go on the wire.
inline Bytes BodyOf(IDataBlock& block) {
  const uint8_t* raw = block.RawMemory();
  return Bytes(raw + BlockHeaderSize, raw + BlockHeaderSize + block.BodySize());
}

inline RefPtr<IDataBlock> MakeBlock(int32_t signature, const Bytes& body) {
  RefPtr<IDataBlock> block = NewDataBlock();
  block->WriteData(body.data(), static_cast<int32_t>(body.size()));
  block->WriteSignature(signature);
  return block;
}

// Builds encoded bytes: Wire().Int(5).Text(u"abc").bytes
struct Wire {
  Bytes bytes;

  Wire& Raw(std::initializer_list<uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  Wire& Append(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  // Little-endian byte by byte; inserting from a byte array instead makes
  // g++ 12 at -O3 raise a false -Wnonnull.
  Wire& I32(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return Raw({static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                static_cast<uint8_t>(u >> 24)});
  }
  Wire& U32(uint32_t v) { return I32(static_cast<int32_t>(v)); }
  // A VT_I4 value.
  Wire& Int(int32_t v) { return I32(3).I32(v); }
  // A VT_BOOL value.
  Wire& Bool(bool v) { return I32(11).Raw({static_cast<uint8_t>(v ? 0xFF : 0), static_cast<uint8_t>(v ? 0xFF : 0)}); }
  // A VT_BSTR value.
  Wire& Text(const std::u16string& t) {
    I32(8).I32(static_cast<int32_t>(t.size()));
    for (char16_t c : t) Raw({static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)});
    return *this;
  }
  operator Bytes() const { return bytes; }
};

class RecordingSender : public ISendDataBlock {
 public:
  struct Sent {
    int32_t signature;
    Bytes body;
    bool waited;
  };

  RefPtr<IDataBlock> Transmit(const RefPtr<IDataBlock>& block, bool wait_for_reply) override {
    // Copied now: the serving side reuses its block.
    sent.push_back(Sent{block->ReadSignature(), BodyOf(*block), wait_for_reply});
    if (on_transmit) on_transmit(block, wait_for_reply);
    if (!wait_for_reply || replies.empty()) return nullptr;
    RefPtr<IDataBlock> reply = replies.front();
    replies.pop_front();
    return reply;
  }

  void Reply(int32_t signature, const Bytes& body) { replies.push_back(MakeBlock(signature, body)); }

  std::vector<Sent> sent;
  std::deque<RefPtr<IDataBlock>> replies;
  // Runs on every Transmit after recording, e.g. to model the peer.
  std::function<void(const RefPtr<IDataBlock>&, bool)> on_transmit;
};

// A local object whose dispatch operations are whatever the test sets.
class FakeDispatch : public PlainDispatch {
 public:
  using Lookup = std::function<HRESULT(const std::u16string& name, DISPID* id)>;
  using Call =
      std::function<HRESULT(DISPID id, uint16_t flags, DISPPARAMS* params, Variant* result, EXCEPINFO* excep_info)>;

  static RefPtr<FakeDispatch> Make(Lookup lookup = nullptr, Call call = nullptr) {
    RefPtr<FakeDispatch> object(new FakeDispatch);
    object->lookup = std::move(lookup);
    object->call = std::move(call);
    return object;
  }

  HRESULT GetIDsOfNames(const GUID&, const char16_t* const* names, uint32_t, LCID, DISPID* ids) override {
    return lookup ? lookup(names[0], ids) : E_NOTIMPL;
  }
  HRESULT Invoke(DISPID id, const GUID&, LCID, uint16_t flags, DISPPARAMS* params, Variant* result,
                 EXCEPINFO* excep_info, uint32_t*) override {
    return call ? call(id, flags, params, result, excep_info) : E_NOTIMPL;
  }

  Lookup lookup;
  Call call;
};

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_PROTOCOL_RECORDING_SENDER_H_
