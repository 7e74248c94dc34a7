/*
 * Checks the proxy that decoding a VT_DISPATCH value produces for an object held by the peer. The
 * fixture decodes a hand-built block through the interpreter, and calls on the proxy then go out
 * through the recording sender, where replies are queued before the call and sent bodies compared
 * after it. The interpreter lists its live proxies; the last release of one sends a free request
 * and takes it off the list, and destroying the interpreter detaches a proxy that is still held.
 */
#include <gtest/gtest.h>

#include <memory>

#include "protocol/class_catalog.h"
#include "protocol/data_block_interpreter.h"
#include "protocol/data_dispatch.h"
#include "protocol/exceptions.h"
#include "protocol/value_codec.h"
#include "tests/protocol/recording_sender.h"

namespace tarnwick {
namespace {

using testing::Bytes;
using testing::RecordingSender;
using testing::Wire;

class DataDispatchTest : public ::testing::Test {
 protected:
  // The proxy the peer's VT_DISPATCH encoding for `id` turns into.
  RefPtr<TDataDispatch> Receive(int32_t id) {
    RefPtr<IDataBlock> block = testing::MakeBlock(0xDB04, Wire().I32(VT_DISPATCH).I32(id));
    Variant value = ValueCodec(*interpreter_).ReadValue(*block);
    // The cast gives null for another kind of object. The RefPtr holds a reference of its own, so
    // the proxy outlives the decoded value.
    return RefPtr<TDataDispatch>(dynamic_cast<TDataDispatch*>(value.Object().get()));
  }

  // Declared before the interpreter, which is given its address, so that it is destroyed after it.
  RecordingSender sender_;
  std::unique_ptr<TDataBlockInterpreter> interpreter_ =
      std::make_unique<TDataBlockInterpreter>(&sender_, NoClasses(), "");
};

TEST_F(DataDispatchTest, AnswersForDispatchAndBaseInterfaceOnly) {
  RefPtr<TDataDispatch> proxy = Receive(4);
  RefPtr<IUnknown> face;
  EXPECT_EQ(proxy->QueryInterface(IID_IDispatch, &face), S_OK);
  EXPECT_EQ(face.get(), proxy.get());
  EXPECT_EQ(proxy->QueryInterface(IID_IUnknown, &face), S_OK);
  EXPECT_EQ(face.get(), proxy.get());
  EXPECT_EQ(proxy->QueryInterface(IID_IDataIntercept, &face), E_NOINTERFACE);
  EXPECT_EQ(face.get(), nullptr);

  uint32_t count = 5;
  EXPECT_EQ(proxy->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  // Starts non-null so that a GetTypeInfo that cleared its out parameter would show.
  RefPtr<IUnknown> info = proxy;
  EXPECT_EQ(proxy->GetTypeInfo(0, 0, &info), E_NOTIMPL);
  EXPECT_EQ(info.get(), proxy.get());  // untouched
}

TEST_F(DataDispatchTest, ForwardsCallsWithItsRemoteId) {
  RefPtr<TDataDispatch> proxy = Receive(4);
  const char16_t* name[] = {u"ReadDBFile"};
  DISPID id = 0;
  // The reply carries status 0 and then the id, 7.
  sender_.Reply(0xDB03, Wire().Int(0).Int(7));
  EXPECT_EQ(proxy->GetIDsOfNames(GUID_NULL, name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(sender_.sent.back().body, Bytes(Wire().Int(4).Text(u"ReadDBFile")));

  sender_.Reply(0xDB02, Wire().Int(DISP_E_MEMBERNOTFOUND));
  DISPPARAMS none;
  EXPECT_EQ(proxy->Invoke(7, GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  // 4 is the remote id, 7 the member id and 1 the value of DISPATCH_METHOD.
  EXPECT_EQ(sender_.sent.back().body, Bytes(Wire().Int(4).Int(7).Int(1).Bool(false).Int(0).Int(0)));

  const char16_t* two[] = {u"A", u"B"};
  DISPID ids[2];
  // Two names in one lookup are refused locally, with nothing sent.
  size_t sent = sender_.sent.size();
  EXPECT_EQ(proxy->GetIDsOfNames(GUID_NULL, two, 2, 0, ids), E_NOTIMPL);
  EXPECT_EQ(sender_.sent.size(), sent);
}

TEST_F(DataDispatchTest, EveryDecodedReferenceIsItsOwnProxyAndFreesOnLastRelease) {
  RefPtr<TDataDispatch> first = Receive(4);
  RefPtr<TDataDispatch> second = Receive(4);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(second->RemoteObjectId(), 4);
  EXPECT_EQ(interpreter_->Proxies().size(), 2u);

  RefPtr<TDataDispatch> copy = first;
  first.reset();
  EXPECT_TRUE(sender_.sent.empty());  // still referenced
  copy.reset();
  second.reset();

  ASSERT_EQ(sender_.sent.size(), 2u);
  for (const auto& sent : sender_.sent) {
    EXPECT_EQ(sent.signature, 0xDA05);
    EXPECT_FALSE(sent.waited);
    // Read as little-endian words: VT_I4 (3), then remote id 4. Both proxies free the same id,
    // once per decoded reference.
    EXPECT_EQ(sent.body, Bytes(Wire().Raw({0x03, 0, 0, 0, 0x04, 0, 0, 0})));
  }
  EXPECT_TRUE(interpreter_->Proxies().empty());
}

TEST_F(DataDispatchTest, DetachedProxyStaysAliveAndSendsNothing) {
  RefPtr<TDataDispatch> proxy = Receive(4);
  interpreter_.reset();
  EXPECT_EQ(proxy->OwnerInterpreter(), nullptr);

  const char16_t* name[] = {u"ReadDBFile"};
  DISPID id = 0;
  DISPPARAMS none;
  EXPECT_EQ(proxy->GetIDsOfNames(GUID_NULL, name, 1, 0, &id), E_UNEXPECTED);
  EXPECT_EQ(proxy->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), E_UNEXPECTED);
  proxy.reset();
  EXPECT_TRUE(sender_.sent.empty());
}

TEST_F(DataDispatchTest, FailedFreeRequestIsSwallowed) {
  RefPtr<TDataDispatch> proxy = Receive(4);
  sender_.on_transmit = [](const RefPtr<IDataBlock>&, bool) { throw ESocketError("Connection reset"); };
  EXPECT_NO_THROW(proxy.reset());
  // The attempt is recorded although it threw, and the proxy is off the list all the same.
  EXPECT_EQ(sender_.sent.size(), 1u);
  EXPECT_TRUE(interpreter_->Proxies().empty());
}

}  // namespace
}  // namespace tarnwick
