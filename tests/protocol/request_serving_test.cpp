/*
 * Feeds hand-built request blocks to a TDataBlockInterpreter and compares its answers byte for
 * byte. Serve wraps a body in a block, passes it to HandleBlock and returns what the
 * RecordingSender captured. Requests are signed 0xDAnn and answered with 0xDBnn, or with 0xDB01
 * and a text when they fail; freeing an object gets no answer. Objects enter the interpreter's
 * local table either through a create request, using factories from the fixture's registry, or
 * directly through RegisterObject, and later requests name them by slot number.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/data_block_interpreter.h"
#include "protocol/exceptions.h"
#include "protocol/safe_array.h"
#include "protocol/variant_array.h"
#include "protocol/variant_conversion.h"
#include "tests/protocol/recording_sender.h"
#include "transport/class_registry.h"

namespace tarnwick {
namespace {

using testing::Bytes;
using testing::FakeDispatch;
using testing::RecordingSender;
using testing::Wire;

constexpr GUID kServedClass{0x5A1E0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kRefusedClass{0x5A1E0002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kWrongValueClass{0x5A1E0003, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// Googletest builds a new fixture for each test, so every test starts with an empty object table
// and can count on slot numbers from 0.
class RequestServingTest : public ::testing::Test {
 protected:
  void Register(ClassRegistration registration) { classes_.Register(std::move(registration)); }

  // A class that counts its instances and would be served.
  ClassRegistration Served(const GUID& id, const std::string& name, const char* sockets = "1") {
    // A null `sockets` leaves the value out altogether, which lets a test tell a missing value
    // from one with the wrong content.
    ClassRegistration r;
    r.name = name;
    r.class_id = id;
    if (sockets) r.values["Sockets"] = sockets;
    // The factory captures the fixture, so a registration made from it must not outlive the test.
    r.factory = [this] {
      ++instances_;
      return RefPtr<IUnknown>(FakeDispatch::Make());
    };
    return r;
  }

  // Hands `body` to the interpreter as a block with `signature` and returns
  // what it sent back (nothing for requests that are not answered).
  std::vector<RecordingSender::Sent> Serve(int32_t signature, const Bytes& body) {
    // Cleared first so that the result holds only the answers to this request. The vector is
    // returned by value, so earlier results stay usable after the next call.
    sender_.sent.clear();
    interpreter_.HandleBlock(testing::MakeBlock(signature, body));
    return sender_.sent;
  }

  void ExpectErrorReply(const std::vector<RecordingSender::Sent>& sent, const std::u16string& text) {
    // ASSERT_EQ leaves only this helper, which keeps sent[0] from being read when nothing was
    // sent; the calling test carries on.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].signature, 0xDB01);
    EXPECT_FALSE(sent[0].waited);
    EXPECT_EQ(sent[0].body, Bytes(Wire().Text(text)));
  }

  // Puts the object straight into the table without a create request and returns its slot, the id
  // that requests must use. The table takes its own reference.
  int32_t RegisterObject(const RefPtr<FakeDispatch>& object) {
    return interpreter_.RegisterLocalObject(Variant::FromDispatch(object));
  }

  ClassRegistry classes_;  // this test's own, so no registration leaks out
  int instances_ = 0;
  // Must stay declared before interpreter_, as must classes_: members are built in this order and
  // destroyed in reverse, and the interpreter is constructed from both. It sees classes registered
  // later because it works on this same registry.
  RecordingSender sender_;
  TDataBlockInterpreter interpreter_{&sender_, classes_, "Sockets"};
};

// A refusal names the class id, not the requested name, so the name has been resolved by then.
// Text that resolves to nothing gets "Invalid class string" instead.
TEST_F(RequestServingTest, CreateObjectServesOnlyClassesMarkedForSockets) {
  Register(Served(kServedClass, "Test.Served"));
  Register(Served(kRefusedClass, "Test.Refused", nullptr));
  Register(Served(kWrongValueClass, "Test.Wrong", "yes"));
  struct {
    const char* name;
    int32_t signature;
    std::u16string requested;
    std::u16string error;  // empty: created
  } cases[] = {
      {"by name", 0xDA04, u"Test.Served", u""},
      {"by class id in lower case", 0xDA04, u"{5a1e0001-1111-2222-0102-030405060708}", u""},
      {"served by action code alone", 0xDB04, u"Test.Served", u""},
      {"no Sockets value", 0xDA04, u"Test.Refused", u"Object not available: {5A1E0002-1111-2222-0102-030405060708}"},
      {"Sockets other than 1", 0xDA04, u"Test.Wrong", u"Object not available: {5A1E0003-1111-2222-0102-030405060708}"},
      {"unregistered name", 0xDA04, u"Test.Missing", u"Invalid class string"},
      {"braced text that is no class id", 0xDA04, u"{not-a-class-id}", u"Invalid class string"},
      {"empty name", 0xDA04, u"", u"Invalid class string"},
  };
  // Advances only when an object is created: the three served cases take slots 0, 1 and 2.
  int32_t next_slot = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = instances_;
    auto sent = Serve(c.signature, Wire().Text(c.requested));
    if (!c.error.empty()) {
      ExpectErrorReply(sent, c.error);
      // A refused class must not even be instantiated; the factory would have raised the count.
      EXPECT_EQ(instances_, before);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].signature, 0xDB04);
    // An object travels as its type followed by its slot number, so the second one created is
    // VT_DISPATCH, 1.
    EXPECT_EQ(sent[0].body, Bytes(Wire().I32(VT_DISPATCH).I32(next_slot)));
    EXPECT_EQ(instances_, before + 1);
    // The index is passed as a pointer to next_slot with length 1, so the slot has to be read
    // before the increment below.
    EXPECT_FALSE(IsClearValue(GetElement(interpreter_.LocalObjects(), {&next_slot, 1})));
    ++next_slot;
  }
}

TEST_F(RequestServingTest, NoCheckValueServesEveryClass) {
  Register(Served(kRefusedClass, "Test.Refused", nullptr));
  // An empty value name turns the check off, so a class without a Sockets value is created. Serve
  // is bypassed because it always talks to interpreter_, but the answer still lands in the shared
  // sender_.
  TDataBlockInterpreter unchecked(&sender_, classes_, "");
  unchecked.HandleBlock(testing::MakeBlock(0xDA04, Wire().Text(u"Test.Refused")));
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].signature, 0xDB04);
}

// Stands in for an interpreter whose class creation answers with the id of an existing object
// instead of a new object.
class NumberingInterpreter : public TDataBlockInterpreter {
 public:
  using TDataBlockInterpreter::TDataBlockInterpreter;
  Variant InstantiateClass(const GUID&) override { return Variant::FromInt32(3); }
};

TEST_F(RequestServingTest, ClassAnsweringWithNumberNamesExistingObject) {
  Register(Served(kServedClass, "Test.Served"));
  NumberingInterpreter interpreter(&sender_, classes_, "Sockets");
  interpreter.HandleBlock(testing::MakeBlock(0xDA04, Wire().Text(u"Test.Served")));
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].signature, 0xDB04);
  // The number 3 is sent as the object id under type 9, VT_DISPATCH, and not as the VT_I4 value
  // that InstantiateClass returned.
  EXPECT_EQ(sender_.sent[0].body, Bytes(Wire().Raw({9, 0, 0, 0, 3, 0, 0, 0})));
}

TEST_F(RequestServingTest, LocalObjectTableReusesLowestSlotAndGrowsByEleven) {
  RefPtr<FakeDispatch> object = FakeDispatch::Make();
  EXPECT_EQ(RegisterObject(object), 0);
  EXPECT_EQ(RegisterObject(object), 1);
  // Slot 0 becomes a hole below the occupied slot 1, so the next registration has to fill it
  // instead of taking slot 2.
  interpreter_.DropLocalObject(0);
  EXPECT_EQ(RegisterObject(object), 0);
  for (int32_t expected = 2; expected <= 10; ++expected) EXPECT_EQ(RegisterObject(object), expected);
  // Eleven objects fill slots 0 to 10 exactly. The next one finds no hole and extends the table by
  // eleven more slots, giving an upper bound of 10 + 11 = 21.
  EXPECT_EQ(HighBound(interpreter_.LocalObjects(), 1), 10);
  EXPECT_EQ(RegisterObject(object), 11);  // the twelfth
  EXPECT_EQ(HighBound(interpreter_.LocalObjects(), 1), 21);

  int32_t high = 21;
  interpreter_.DropLocalObject(11);
  // Slot 21 was added by the growth but never filled; unused slots hold a clear value.
  EXPECT_TRUE(IsClearValue(GetElement(interpreter_.LocalObjects(), {&high, 1})));
  for (int32_t id : {-1, 22, 1000}) interpreter_.DropLocalObject(id);  // outside: nothing happens
  EXPECT_EQ(HighBound(interpreter_.LocalObjects(), 1), 21);
}

TEST_F(RequestServingTest, FreeObjectDropsTheTableReferenceAndNeverAnswers) {
  EXPECT_TRUE(Serve(0xDA05, Wire().Int(0)).empty());  // nothing registered yet
  RefPtr<FakeDispatch> object = FakeDispatch::Make();
  RegisterObject(object);
  // One reference is held by this test and one by the table.
  EXPECT_EQ(object->RefCount(), 2);
  // Bad bodies in turn: a negative id, the first id past the slots 0 to 10, text in place of a
  // number, and a single byte where a four-byte type is due. None may produce an answer or release
  // the object.
  for (const Bytes& body : std::vector<Bytes>{Wire().Int(-1), Wire().Int(11), Wire().Text(u"x"), Wire().Raw({3})})
    EXPECT_TRUE(Serve(0xDA05, body).empty());
  EXPECT_EQ(object->RefCount(), 2);
  EXPECT_TRUE(Serve(0xDA05, Wire().Int(0)).empty());
  EXPECT_EQ(object->RefCount(), 1);
}

// The request carries the object id and one name. The reply starts with the HRESULT, followed by
// the dispatch id only on success.
TEST_F(RequestServingTest, GetIDsAsksTheLocalObject) {
  RefPtr<FakeDispatch> object = FakeDispatch::Make([](const std::u16string& name, DISPID* id) {
    if (name != u"Size") return DISP_E_UNKNOWNNAME;
    *id = 5;
    return S_OK;
  });
  int32_t id = RegisterObject(object);
  auto sent = Serve(0xDA03, Wire().Int(id).Text(u"Size"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].signature, 0xDB03);
  EXPECT_EQ(sent[0].body, Bytes(Wire().Int(0).Int(5)));

  sent = Serve(0xDA03, Wire().Int(id).Text(u"Other"));
  // After a failed lookup the reply ends with the HRESULT, so a reader must check that before
  // expecting an id.
  EXPECT_EQ(sent[0].body, Bytes(Wire().Int(DISP_E_UNKNOWNNAME)));
}

// Three ways for an id to name nothing, each with its own text: no table yet, an index beyond the
// table, and an emptied slot inside it.
TEST_F(RequestServingTest, RequestsForIdsNamingNoObjectAreRefused) {
  bool called = false;
  RefPtr<FakeDispatch> object = FakeDispatch::Make([&](const std::u16string&, DISPID*) {
    called = true;
    return S_OK;
  });
  // Has to run before the first RegisterObject, since that call creates the table and would change
  // the error.
  ExpectErrorReply(Serve(0xDA03, Wire().Int(0).Text(u"Size")), u"Invalid argument");  // never registered
  RegisterObject(object);
  RegisterObject(object);
  // Leaves slot 1 empty while slot 0 keeps the table in use; id 11 is just past its upper bound of
  // 10.
  interpreter_.DropLocalObject(1);
  ExpectErrorReply(Serve(0xDA03, Wire().Int(11).Text(u"Size")), u"Variant or safe array index out of bounds");
  ExpectErrorReply(Serve(0xDA03, Wire().Int(1).Text(u"Size")), u"No object is registered under id 1");
  // Invoke checks the id in the same way, although the rest of this request is well formed.
  ExpectErrorReply(Serve(0xDA02, Wire().Int(1).Int(1).Int(1).Bool(true).Int(0).Int(0)),
                   u"No object is registered under id 1");
  EXPECT_FALSE(called);
}

// An invoke body holds the object id, member id, flags, whether a result is wanted, the argument
// count and the named count, then any named ids and the arguments in rgvarg order.
TEST_F(RequestServingTest, InvokeWritesByRefArgumentsBack) {
  Variant seen_entry;
  RefPtr<FakeDispatch> object =
      FakeDispatch::Make(nullptr, [&](DISPID id, uint16_t flags, DISPPARAMS* params, Variant* result, EXCEPINFO*) {
        EXPECT_EQ(id, 7);
        EXPECT_EQ(flags, DISPATCH_METHOD);
        EXPECT_EQ(params->cArgs, 2u);
        EXPECT_EQ(params->cNamedArgs, 0u);
        // Entry 0 came by reference, entry 1 by value.
        EXPECT_EQ(params->rgvarg[0].Type(), VT_BYREF | VT_I4);
        *static_cast<int32_t*>(params->rgvarg[0].Reference()) = 9;
        EXPECT_EQ(ToUtf16Text(params->rgvarg[1]), u"in");
        EXPECT_NE(result, nullptr);
        *result = Variant::FromUtf16(u"ok");
        return S_OK;
      });
  int32_t id = RegisterObject(object);
  // 0x4003 is VT_BYREF | VT_I4 followed by the current value 1. The object gets a pointer to
  // storage it can overwrite, here with 9.
  auto sent = Serve(0xDA02, Wire().Int(id).Int(7).Int(1).Bool(true).Int(2).Int(0).U32(0x4003).I32(1).Text(u"in"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].signature, 0xDB02);
  // The reply is the HRESULT, then the by-reference arguments with their new values, then the
  // result. The by-value text "in" is not sent back.
  EXPECT_EQ(sent[0].body, Bytes(Wire().Int(0).U32(0x4003).I32(9).Text(u"ok")));
}

// The object receives a result pointer even when the caller wants none; the value it stores there
// is dropped from the reply.
TEST_F(RequestServingTest, InvokeWithoutResultWantedStillSuppliesOne) {
  bool had_result = false;
  RefPtr<FakeDispatch> object =
      FakeDispatch::Make(nullptr, [&](DISPID, uint16_t, DISPPARAMS* params, Variant* result, EXCEPINFO*) {
        had_result = result != nullptr;
        if (result) *result = Variant::FromInt32(1);
        EXPECT_EQ(params->cNamedArgs, 1u);
        EXPECT_EQ(params->rgdispidNamedArgs[0], DISPID_PROPERTYPUT);
        return S_OK;
      });
  int32_t id = RegisterObject(object);
  // A property put: flags 4, one argument, one named id. The named id -3, DISPID_PROPERTYPUT,
  // comes before the argument value 5.
  auto sent = Serve(0xDA02, Wire().Int(id).Int(7).Int(4).Bool(false).Int(1).Int(1).Int(-3).Int(5));
  EXPECT_TRUE(had_result);
  EXPECT_EQ(sent[0].body, Bytes(Wire().Int(0)));
}

TEST_F(RequestServingTest, InvokeReportsExceptionBeforeByRefValues) {
  RefPtr<FakeDispatch> object =
      FakeDispatch::Make(nullptr, [&](DISPID, uint16_t, DISPPARAMS* params, Variant*, EXCEPINFO* excep) {
        // Entry 0: a whole Variant by reference; entry 1: text by reference.
        EXPECT_EQ(params->rgvarg[0].Type(), VT_BYREF | VT_VARIANT);
        *static_cast<Variant*>(params->rgvarg[0].Reference()) = Variant::FromUtf16(u"z");
        EXPECT_EQ(params->rgvarg[1].Type(), VT_BYREF | VT_BSTR);
        *static_cast<std::u16string*>(params->rgvarg[1].Reference()) = u"new";
        excep->scode = 0x1234;
        excep->bstrDescription = u"failed";
        return DISP_E_EXCEPTION;
      });
  int32_t id = RegisterObject(object);
  // Type 0x4000 alone announces a complete value by reference, which the object sees as VT_BYREF |
  // VT_VARIANT. 0x4008 is text by reference, with its length in characters before the UTF-16
  // bytes.
  auto sent =
      Serve(0xDA02, Wire().Int(id).Int(7).Int(1).Bool(true).Int(2).Int(0).U32(0x4000).Int(5).U32(0x4008).I32(3).Raw(
                        {'o', 0, 'l', 0, 'd', 0}));
  // With DISP_E_EXCEPTION the code and description follow the HRESULT, ahead of the by-reference
  // values. The first argument may change type, here from the number 5 to the text "z". The
  // closing VT_EMPTY is the result, wanted but never set by the object.
  EXPECT_EQ(sent[0].body, Bytes(Wire()
                                    .Int(DISP_E_EXCEPTION)
                                    .Int(0x1234)
                                    .Text(u"failed")
                                    .U32(0x4000)
                                    .Text(u"z")
                                    .U32(0x4008)
                                    .I32(3)
                                    .Raw({'n', 0, 'e', 0, 'w', 0})
                                    .I32(VT_EMPTY)));
}

TEST_F(RequestServingTest, InvokeRefusesCountsTheBlockCannotHold) {
  bool called = false;
  RefPtr<FakeDispatch> object = FakeDispatch::Make(nullptr, [&](DISPID, uint16_t, DISPPARAMS*, Variant*, EXCEPINFO*) {
    called = true;
    return S_OK;
  });
  int32_t id = RegisterObject(object);
  // Claims 0x7FFFFFFF arguments with no bytes behind them. The count must be refused before
  // anything is allocated for it or the object is called.
  ExpectErrorReply(Serve(0xDA02, Wire().Int(id).Int(7).Int(1).Bool(true).Int(0x7FFFFFFF).Int(0)),
                   u"Invalid data packet");
  // The same for named ids. At four bytes each, 0x40000000 of them come to 2^32 bytes, which a
  // 32-bit product would turn into 0.
  ExpectErrorReply(Serve(0xDA02, Wire().Int(id).Int(7).Int(1).Bool(true).Int(0).Int(0x40000000)),
                   u"Invalid data packet");
  // Room for the type fields, but not for what holding so many arguments
  // would cost in memory.
  const int32_t many = 20000;
  Wire empties = Wire().Int(id).Int(7).Int(1).Bool(true).Int(many).Int(0);
  // Four zero bytes make one VT_EMPTY argument, so these 80000 bytes really do back the claimed
  // 20000 arguments. Comparing the count with the bytes left would therefore let this request
  // through.
  empties.Append(Bytes(4 * static_cast<size_t>(many), 0));
  ExpectErrorReply(Serve(0xDA02, empties), u"Invalid data packet");
  EXPECT_FALSE(called);
}

// A VT_ARRAY|VT_VARIANT value of `count` VT_EMPTY elements.
Bytes EmptyElements(int32_t count) {
  // The layout is the type, the number of dimensions, the lower and upper bound, then the
  // elements. For 15000 elements the bounds are 0 and 14999, and 60000 zero bytes follow.
  return Wire().U32(0x200C).I32(1).I32(0).I32(count - 1).Append(Bytes(4 * static_cast<size_t>(count), 0));
}

TEST_F(RequestServingTest, WhatArgumentsMayCostIsSharedByTheWholeRequest) {
  int calls = 0;
  RefPtr<FakeDispatch> object = FakeDispatch::Make(nullptr, [&](DISPID, uint16_t, DISPPARAMS*, Variant*, EXCEPINFO*) {
    ++calls;
    return S_OK;
  });
  int32_t id = RegisterObject(object);
  // Each array alone costs less than its request may, two together more.
  const Bytes array = EmptyElements(15000);
  // One array on its own is accepted, which shows that the refusal below comes from the sum and
  // not from the size of either array.
  auto sent = Serve(0xDA02, Wire().Int(id).Int(7).Int(1).Bool(false).Int(1).Int(0).Append(array));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].signature, 0xDB02);
  ExpectErrorReply(Serve(0xDA02, Wire().Int(id).Int(7).Int(1).Bool(false).Int(2).Int(0).Append(array).Append(array)),
                   u"Invalid data packet");
  // Only the first request reached the object; the second was refused while its arguments were
  // still being read.
  EXPECT_EQ(calls, 1);
}

TEST_F(RequestServingTest, AnyFailureOfAServedObjectBecomesAnErrorReply) {
  struct {
    const char* name;
    // Thrown from inside the object's own methods, so the exception has to pass through the
    // interpreter's dispatch call.
    std::function<void()> fail;
    std::u16string text;
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("disk on fire"); }, u"disk on fire"},
      {"standard logic error", [] { throw std::out_of_range("no such row"); }, u"no such row"},
      {"something that is no exception class", [] { throw 42; }, u"Unexpected failure while serving a request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same failure is wired into lookup and call because both request kinds must turn it into
    // an error reply. A thrown standard exception passes on its what() text; the int has none and
    // gets a fixed message.
    RefPtr<FakeDispatch> object = FakeDispatch::Make(
        [&](const std::u16string&, DISPID*) -> HRESULT {
          c.fail();
          return S_OK;
        },
        [&](DISPID, uint16_t, DISPPARAMS*, Variant*, EXCEPINFO*) -> HRESULT {
          c.fail();
          return S_OK;
        });
    int32_t id = RegisterObject(object);
    ExpectErrorReply(Serve(0xDA03, Wire().Int(id).Text(u"Name")), c.text);
    ExpectErrorReply(Serve(0xDA02, Wire().Int(id).Int(7).Int(1).Bool(true).Int(0).Int(0)), c.text);
  }
}

TEST_F(RequestServingTest, ObjectsPerConnectionAreBoundedAndFreedSlotsComeBackLowestFirst) {
  Register(Served(kServedClass, "Test.Served"));
  // The limit counts objects, not slots: the table has room for eleven from the first
  // registration, yet the fourth object is refused.
  interpreter_.SetMaxLocalObjects(3);
  auto create = [&] { return Serve(0xDA04, Wire().Text(u"Test.Served")); };
  auto expect_created = [&](int32_t id) {
    auto sent = create();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].signature, 0xDB04);
    EXPECT_EQ(sent[0].body, Bytes(Wire().I32(VT_DISPATCH).I32(id)));
  };
  for (int32_t id : {0, 1, 2}) expect_created(id);
  ExpectErrorReply(create(), u"Too many objects for one connection (at most 3)");
  // Slot 2 is freed before slot 0, but the next object still gets 0, so slots are not handed out
  // in the order they were freed.
  Serve(0xDA05, Wire().Int(2));
  Serve(0xDA05, Wire().Int(0));
  expect_created(0);
  expect_created(2);
  ExpectErrorReply(create(), u"Too many objects for one connection (at most 3)");
  EXPECT_EQ(HighBound(interpreter_.LocalObjects(), 1), 10) << "the table never grows past the bound";
}

// The reply is written into the block that carried the request, so an argument the object keeps
// must not go on reading from that block's bytes.
TEST_F(RequestServingTest, ArgumentKeptByObjectSurvivesReplyInSameBlock) {
  Variant kept;
  RefPtr<FakeDispatch> object =
      FakeDispatch::Make(nullptr, [&](DISPID, uint16_t, DISPPARAMS* params, Variant* result, EXCEPINFO*) {
        // Copies the Variant beyond the call; its array must still hold 1, 2, 3, 4 once the reply
        // has been written.
        kept = params->rgvarg[0];
        *result = Variant::FromUtf16(std::u16string(64, u'#'));  // overwrites the request bytes
        return S_OK;
      });
  int32_t id = RegisterObject(object);
  // 0x2011 is VT_ARRAY | VT_UI1 with one dimension from 0 to 3, then the size 4 and the four bytes
  // themselves.
  Serve(0xDA02, Wire().Int(id).Int(7).Int(1).Bool(true).Int(1).Int(0).U32(0x2011).I32(1).I32(0).I32(3).I32(4).Raw(
                    {1, 2, 3, 4}));
  ASSERT_EQ(kept.Type(), VT_ARRAY | VT_UI1);
  const uint8_t expected[] = {1, 2, 3, 4};
  EXPECT_EQ(0, std::memcmp(kept.Array()->Data(), expected, 4));
}

// Builds a class that qualifies for both server lists, so a test can break one condition at a time
// and see which list drops it.
ClassRegistration Listed(const GUID& id, const std::string& name) {
  ClassRegistration r;
  r.name = name;
  r.class_id = id;
  r.values["Sockets"] = "1";
  r.remote_data_server = true;
  r.has_type_library = true;
  r.version = "1.0";
  r.categories = {CATID_AppServer};
  return r;
}

TEST_F(RequestServingTest, ServerListsWithoutQualifyingClassAnswerNull) {
  Register(Served(kRefusedClass, "Test.Plain"));  // neither marked nor in the category
  for (int32_t action : {ActionGetServers, ActionGetAppServers}) {
    auto sent = Serve(RequestSignature | action, {});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].signature, ReplySignature | action);
    // Type 1 is VT_NULL. With nothing to list the answer is this value, not an array without
    // elements.
    EXPECT_EQ(sent[0].body, Bytes(Wire().Raw({1, 0, 0, 0})));
  }
}

TEST_F(RequestServingTest, ServerListsFilterTheRegistry) {
  // Applies one change to a copy of the registration and returns it, which keeps each variation on
  // a single line.
  auto with = [](ClassRegistration r, auto change) {
    change(r);
    return r;
  };
  GUID id = kServedClass;
  // Gives each class an id of its own by counting up Data1, so that no two registrations share
  // one.
  auto next = [&id] {
    ++id.Data1;
    return id;
  };
  Register(Listed(next(), "Test.Both"));
  Register(with(Listed(next(), "Test.NoSockets"), [](auto& r) { r.values.clear(); }));
  Register(with(Listed(next(), "Test.SocketsZero"), [](auto& r) { r.values["Sockets"] = "0"; }));
  Register(with(Listed(next(), ""), [](auto&) {}));
  Register(with(Listed(next(), "Test.CategoryOnly"), [](auto& r) { r.remote_data_server = false; }));
  Register(with(Listed(next(), "Test.Control"), [](auto& r) { r.visual_control = true; }));
  Register(with(Listed(next(), "Test.NoTypeLib"), [](auto& r) { r.has_type_library = false; }));
  Register(with(Listed(next(), "Test.NoVersion"), [](auto& r) { r.version.clear(); }));
  Register(with(Listed(next(), "Test.MarkedOnly"), [](auto& r) { r.categories.clear(); }));

  auto list = [](std::initializer_list<std::u16string> names) {
    // The expected value is a VT_ARRAY | VT_BSTR array with bounds 0 to n - 1, and each name
    // follows as a text value with its own type field. Two names give the bounds 0 and 1.
    Wire w = Wire().U32(0x2008).I32(1).I32(0).I32(static_cast<int32_t>(names.size()) - 1);
    for (const auto& n : names) w.Text(n);
    return Bytes(w);
  };
  // This list goes by the remote_data_server mark and also requires a type library, a version and
  // no visual control. The category plays no part, so Test.MarkedOnly stays in.
  EXPECT_EQ(Serve(0xDA10, {})[0].body, list({u"Test.Both", u"Test.MarkedOnly"}));
  // This list goes by the category and ignores those other conditions. Both lists drop classes
  // without a name or without Sockets set to 1.
  EXPECT_EQ(Serve(0xDA12, {})[0].body,
            list({u"Test.Both", u"Test.CategoryOnly", u"Test.Control", u"Test.NoTypeLib", u"Test.NoVersion"}));
}

}  // namespace
}  // namespace tarnwick
