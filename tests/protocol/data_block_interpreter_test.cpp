/*
 * Checks the bytes a TDataBlockInterpreter sends for remote calls, and what it makes of the blocks
 * that come back. A test scripts a reply on the RecordingSender first, then makes the call, then
 * compares the recorded block with one built by Wire. In a signature the low byte is the action
 * and the next byte tells a request, 0xDA, from a reply, 0xDB. Later tests feed blocks straight to
 * HandleBlock, where the interpreter is the serving side and its failures go out as error replies.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <typeinfo>

#include "protocol/class_catalog.h"
#include "protocol/data_block_interpreter.h"
#include "protocol/data_dispatch.h"
#include "protocol/exceptions.h"
#include "protocol/safe_array.h"
#include "protocol/variant_array.h"
#include "protocol/variant_conversion.h"
#include "tests/protocol/recording_sender.h"
#include "tests/support/expect_failure.h"

namespace tarnwick {
namespace {

using testing::Bytes;
using testing::ExpectFailure;
using testing::RecordingSender;
using testing::Wire;

class InterpreterTest : public ::testing::Test {
 protected:
  // Must stay declared before interpreter_, which is built with its address and is destroyed
  // first.
  RecordingSender sender_;
  TDataBlockInterpreter interpreter_{&sender_, NoClasses(), "Sockets"};
};

TEST_F(InterpreterTest, CreateObjectSendsNameAndWrapsReplyInProxy) {
  // The reply is one variant: type 9, VT_DISPATCH, followed by the remote object's id, 4.
  sender_.Reply(0xDB04, Wire().I32(9).I32(4));
  Variant server = interpreter_.RemoteCreateObject("QuellbarAppServer.QuellbarServer");

  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].signature, 0xDA04);
  EXPECT_TRUE(sender_.sent[0].waited);
  // Text travels as a 4-byte type, a 4-byte count of code units and two bytes per unit: 4 + 4 + 32
  // * 2 = 72.
  EXPECT_EQ(sender_.sent[0].body.size(), 72u);
  EXPECT_EQ(sender_.sent[0].body, Bytes(Wire().Text(u"QuellbarAppServer.QuellbarServer")));

  ASSERT_EQ(server.Type(), VT_DISPATCH);
  // The proxy belongs to the variant, so this plain pointer is good only while server lives.
  auto* proxy = dynamic_cast<TDataDispatch*>(server.Object().get());
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->RemoteObjectId(), 4);
  EXPECT_EQ(proxy->OwnerInterpreter(), &interpreter_);
  ASSERT_EQ(interpreter_.Proxies().size(), 1u);
  EXPECT_EQ(interpreter_.Proxies()[0], proxy);
}

TEST_F(InterpreterTest, GetIDsOfNamesSendsOneNameAndReadsStatus) {
  const char16_t* name[] = {u"ReadDBFile"};
  struct {
    const char* name;
    Bytes reply;
    HRESULT status;
    DISPID id;
  } cases[] = {
      {"found", Wire().Int(0).Int(7), S_OK, 7},
      {"unknown name carries no id", Wire().Int(DISP_E_UNKNOWNNAME), DISP_E_UNKNOWNNAME, -99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that sent[0] is this case's request.
    sender_.sent.clear();
    sender_.Reply(0xDB03, c.reply);
    DISPID id = -99;
    EXPECT_EQ(interpreter_.RemoteGetIDsOfNames(4, GUID_NULL, name, 1, 0, &id), c.status);
    EXPECT_EQ(id, c.id);
    ASSERT_EQ(sender_.sent.size(), 1u);
    EXPECT_EQ(sender_.sent[0].signature, 0xDA03);
    EXPECT_EQ(sender_.sent[0].body, Bytes(Wire().Int(4).Text(u"ReadDBFile")));
  }

  const char16_t* two[] = {u"ReadDBFile", u"Size"};
  DISPID ids[2] = {};
  sender_.sent.clear();
  // More than one name is refused before anything is sent, so no reply is scripted here.
  EXPECT_EQ(interpreter_.RemoteGetIDsOfNames(4, GUID_NULL, two, 2, 0, ids), E_NOTIMPL);
  EXPECT_TRUE(sender_.sent.empty());
}

// The call the tool makes: ReadDBFile(var size) returning the packed file.
TEST_F(InterpreterTest, InvokeWritesSizeBackAndReturnsByteArray) {
  int32_t size = 0;
  Variant args[1] = {Variant::ByRef(VT_I4, &size)};
  DISPPARAMS params{args, nullptr, 1, 0};
  // A reply holds the status, then the by-reference values, then the result. Here that is status
  // 0; 0x4003, a by-reference VT_I4, with 3; and 0x2011, an array of VT_UI1, with one dimension,
  // bounds 0 to 2, a byte count of 3 and the bytes.
  sender_.Reply(0xDB02,
                Wire().Int(0).U32(0x4003).I32(3).U32(0x2011).I32(1).I32(0).I32(2).I32(3).Raw({0x78, 0x9C, 0x03}));
  Variant result;
  EXCEPINFO excep;
  EXPECT_EQ(interpreter_.RemoteInvoke(4, 7, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, &excep, nullptr), S_OK);

  ASSERT_EQ(sender_.sent.size(), 1u);
  // The request body lists object id 4, member id 7, flags 1 for a method, whether a result is
  // wanted, one argument and no named ids, then the arguments. The raw bytes are type 0x4003 and
  // the value 0, both little-endian.
  EXPECT_EQ(sender_.sent[0].signature, 0xDA02);
  EXPECT_EQ(sender_.sent[0].body,
            Bytes(Wire().Int(4).Int(7).Int(1).Bool(true).Int(1).Int(0).Raw({0x03, 0x40, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(size, 3);
  // The 3 was written through the pointer into size; the entry itself is still a reference.
  EXPECT_EQ(args[0].Type(), VT_BYREF | VT_I4);
  ASSERT_EQ(result.Type(), VT_ARRAY | VT_UI1);
  const uint8_t expected[] = {0x78, 0x9C, 0x03};
  EXPECT_EQ(0, std::memcmp(result.Array()->Data(), expected, 3));
}

TEST_F(InterpreterTest, InvokeReadsOnlyByRefEntriesBack) {
  int32_t n = 1;
  // Entry 0 is the call's last argument.
  Variant args[2] = {Variant::ByRef(VT_I4, &n), Variant::FromUtf16(u"x")};
  DISPPARAMS params{args, nullptr, 2, 0};
  // Two arguments went out but only one value comes back, for the by-reference entry. If the
  // interpreter also read a value for the plain text entry, "done" would land there and the result
  // would be missing.
  sender_.Reply(0xDB02, Wire().Int(0).U32(0x4003).I32(2).Text(u"done"));
  Variant result;
  EXPECT_EQ(interpreter_.RemoteInvoke(4, 7, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(sender_.sent[0].body,
            Bytes(Wire().Int(4).Int(7).Int(1).Bool(true).Int(2).Int(0).U32(0x4003).I32(1).Text(u"x")));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ToUtf16Text(result), u"done");
  EXPECT_EQ(ToUtf16Text(args[1]), u"x");
}

TEST_F(InterpreterTest, InvokeSendsNamedIdsAndNoResultWhenNoneWanted) {
  Variant args[1] = {Variant::FromInt32(3)};
  DISPID named[1] = {DISPID_PROPERTYPUT};
  DISPPARAMS params{args, named, 1, 1};
  // With a null result pointer the request says false in the result field, and the reply stops
  // after the status.
  sender_.Reply(0xDB02, Wire().Int(0));
  EXPECT_EQ(interpreter_.RemoteInvoke(4, 9, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr),
            S_OK);
  // The named id, DISPID_PROPERTYPUT or -3, comes after the two counts and ahead of the argument
  // value 3. The third field is 4, DISPATCH_PROPERTYPUT.
  EXPECT_EQ(sender_.sent[0].body, Bytes(Wire().Int(4).Int(9).Int(4).Bool(false).Int(1).Int(1).Int(-3).Int(3)));
}

TEST_F(InterpreterTest, InvokeExceptionFillsCodeAndDescriptionThenReadsTheRest) {
  int32_t n = 0;
  Variant args[1] = {Variant::ByRef(VT_I4, &n)};
  DISPPARAMS params{args, nullptr, 1, 0};
  // On DISP_E_EXCEPTION the error code and description sit between the status and the usual
  // values. They have to be read first, or the by-reference value 8 and the null result behind
  // them would be taken from the wrong place.
  sender_.Reply(0xDB02, Wire().Int(DISP_E_EXCEPTION).Int(0x1234).Text(u"disk full").U32(0x4003).I32(8).I32(VT_NULL));
  Variant result = Variant::FromInt32(1);
  EXCEPINFO excep;
  excep.bstrDescription = u"old";
  EXPECT_EQ(interpreter_.RemoteInvoke(4, 7, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, &excep, nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, 0x1234);
  EXPECT_EQ(excep.bstrDescription, u"disk full");
  EXPECT_EQ(n, 8);
  EXPECT_EQ(result.Type(), VT_NULL);
}

// What a returned value does to the by-reference argument it answers.
class WriteBackTest : public InterpreterTest {
 protected:
  // Runs one invoke whose only argument is `entry` and whose reply carries
  // `returned` for it.
  // `failure` names the class of the expected failure, `message` its text.
  void Run(Variant& entry, const Bytes& returned, const std::type_info* failure = nullptr,
           const std::string& message = {}) {
    // The call works on a copy of entry that refers to the same storage. No result is asked for,
    // so the reply carries nothing after the returned value.
    Variant args[1] = {entry};
    DISPPARAMS params{args, nullptr, 1, 0};
    sender_.Reply(0xDB02, Wire().Int(0).Append(returned));
    if (failure) {
      ExpectFailure(
          [&] { interpreter_.RemoteInvoke(4, 7, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr); },
          *failure, message);
    } else {
      EXPECT_EQ(interpreter_.RemoteInvoke(4, 7, GUID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
                S_OK);
    }
    // Hands the entry back, after a failure too, so that callers can see whether it is still a
    // reference or was replaced.
    entry = args[0];
  }
};

TEST_F(WriteBackTest, ByRefIntStorage) {
  // Reserves eight bytes behind the 4-byte type and copies the double's own bytes over them, hence
  // the offset 4.
  auto r8 = [](double d) {
    Bytes b = Wire().I32(VT_R8).I32(0).I32(0);
    std::memcpy(b.data() + 4, &d, 8);
    return b;
  };
  // A number with the by-reference bit is converted into the int's storage: 0xFFFE as a 16-bit
  // value gives -2, 2.5 gives 2, and 1e20 fails before anything is written. Null or text without
  // that bit replaces the entry and leaves the int alone. A lone type 12, VT_VARIANT, changes
  // neither.
  struct {
    const char* name;
    Bytes returned;
    int32_t wide;
    VarType entry_type;
    const std::type_info* failure = nullptr;
    const char* message = "";
  } cases[] = {
      {"same type", Wire().U32(0x4003).I32(9), 9, VT_BYREF | VT_I4},
      {"narrower type is widened", Wire().U32(0x4002).Raw({0xFE, 0xFF}), -2, VT_BYREF | VT_I4},
      {"double is rounded", r8(2.5), 2, VT_BYREF | VT_I4},
      {"double out of range fails", r8(1e20), 0x11111111, VT_BYREF | VT_I4, &typeid(EVariantOverflowError),
       "Overflow while converting variant of type (Double) into type (Integer)"},
      {"bare variant field leaves it", Wire().I32(12), 0x11111111, VT_BYREF | VT_I4},
      {"null changes only the entry", Wire().I32(1), 0x11111111, VT_NULL},
      {"text replaces the entry", Wire().Text(u"12"), 0x11111111, VT_BSTR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No byte of this starting value is zero, so even a partial write would show.
    int32_t wide = 0x11111111;
    Variant entry = Variant::ByRef(VT_I4, &wide);
    Run(entry, c.returned, c.failure, c.message);
    EXPECT_EQ(wide, c.wide);
    EXPECT_EQ(entry.Type(), c.entry_type);
  }
}

// The guard lies right behind the 16-bit value. Storing 300 as four bytes would put zeros into it,
// so an unchanged 0x2222 shows that only two bytes were written.
TEST_F(WriteBackTest, NarrowStorageIsNeverWrittenPast) {
  struct {
    int16_t value = 0x1111;
    int16_t guard = 0x2222;
  } narrow;
  Variant entry = Variant::ByRef(VT_I2, &narrow.value);
  Run(entry, Wire().U32(0x4003).I32(300));
  EXPECT_EQ(narrow.value, 300);
  EXPECT_EQ(narrow.guard, 0x2222);

  // 70000 is above the 16-bit maximum of 32767. The conversion fails before the store, so the 300
  // of the first run stays.
  Run(entry, Wire().U32(0x4003).I32(70000), &typeid(EVariantOverflowError),
      "Overflow while converting variant of type (Integer) into type (Smallint)");  // does not fit 16 bits
  EXPECT_EQ(narrow.value, 300);
  EXPECT_EQ(narrow.guard, 0x2222);

  std::u16string text = u"old";
  Variant text_entry = Variant::ByRef(VT_BSTR, &text);
  // A number cannot land in text storage.
  Run(text_entry, Wire().U32(0x4003).I32(5), &typeid(EInterpreterError),
      "Returned value of type Integer does not fit the by-reference argument of type ByRef OleStr");
  EXPECT_EQ(text, u"old");
}

TEST_F(WriteBackTest, TextAndVariantStorage) {
  std::u16string text = u"old";
  Variant entry = Variant::ByRef(VT_BSTR, &text);
  // The count says four code units, h, i, 0 and x, yet only the two before the zero are kept.
  Run(entry, Wire().U32(0x4008).I32(4).Raw({'h', 0, 'i', 0, 0, 0, 'x', 0}));
  EXPECT_EQ(text, u"hi");  // up to the first code unit 0
  EXPECT_EQ(entry.Type(), VT_BYREF | VT_BSTR);

  Variant whole;
  Variant ref = Variant::ByRef(VT_VARIANT, &whole);
  // Type 0x4000 is the by-reference bit alone, and a complete variant follows it: here an integer
  // 5, which becomes the content of whole.
  Run(ref, Wire().U32(0x4000).Int(5));
  EXPECT_EQ(whole.Type(), VT_I4);
  EXPECT_EQ(whole.AsInt32(), 5);
  EXPECT_EQ(ref.Type(), VT_BYREF | VT_VARIANT);

  // An array without the by-reference bit is also stored in whole, since variant storage can hold
  // it. This differs from the int storage above, where plain text replaced the entry.
  Run(ref, Wire().U32(0x2011).I32(1).I32(0).I32(0).I32(1).Raw({4}));
  EXPECT_EQ(whole.Type(), VT_ARRAY | VT_UI1);
}

TEST_F(InterpreterTest, FailedRequestsRaiseAndLeaveInterpreterUsable) {
  DISPID id = 0;
  const char16_t* name[] = {u"ReadDBFile"};

  // Action 1 is an error reply: its text becomes the message of the exception raised in the
  // caller, whatever request was waiting.
  sender_.Reply(0xDB01, Wire().Text(u"Server is gone"));
  ExpectFailure<Exception>([&] { interpreter_.RemoteGetIDsOfNames(4, GUID_NULL, name, 1, 0, &id); }, "Server is gone");
  // No reply scripted.
  ExpectFailure<Exception>([&] { interpreter_.RemoteCreateObject("QuellbarAppServer.QuellbarServer"); },
                           "Expected return value not received");

  // The reply has the expected signature, but its first value is text where the integer status
  // belongs, so the conversion raises.
  sender_.Reply(0xDB03, Wire().Text(u"not a number"));
  ExpectFailure<EVariantTypeCastError>([&] { interpreter_.RemoteGetIDsOfNames(4, GUID_NULL, name, 1, 0, &id); },
                                       "Could not convert variant of type (OleStr) into type (Integer)");

  // The same interpreter completes a normal call after three failures, so none of them left a
  // half-read reply behind.
  sender_.Reply(0xDB03, Wire().Int(0).Int(12));
  EXPECT_EQ(interpreter_.RemoteGetIDsOfNames(4, GUID_NULL, name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 12);
}

TEST_F(InterpreterTest, FreeObjectAndServerList) {
  interpreter_.RemoteFreeObject(6);
  ASSERT_EQ(sender_.sent.size(), 1u);
  EXPECT_EQ(sender_.sent[0].signature, 0xDA05);
  // Freeing an object does not wait for an answer, so no reply is scripted for it.
  EXPECT_FALSE(sender_.sent[0].waited);
  EXPECT_EQ(sender_.sent[0].body, Bytes(Wire().Int(6)));

  sender_.Reply(0xDB12, Wire().I32(1));
  EXPECT_EQ(interpreter_.RemoteServerList().Type(), VT_NULL);
  // The free request is still recorded as sent[0], which makes the list request sent[1].
  EXPECT_EQ(sender_.sent[1].signature, 0xDA12);
  EXPECT_TRUE(sender_.sent[1].body.empty());

  // Type 0x2008 is an array of VT_BSTR with one dimension and bounds 0 to 0, so a single text
  // follows.
  sender_.Reply(0xDB12, Wire().U32(0x2008).I32(1).I32(0).I32(0).Text(u"A.B"));
  Variant list = interpreter_.RemoteServerList();
  int32_t zero = 0;
  EXPECT_EQ(ToUtf16Text(GetElement(list, {&zero, 1})), u"A.B");
}

TEST_F(InterpreterTest, HandleBlockRaisesErrorRepliesWithoutAnswering) {
  // Only the action code counts, request marker or not.
  for (int32_t signature : {0xDB01, 0xDA01}) {
    ExpectFailure<Exception>(
        [&] { interpreter_.HandleBlock(testing::MakeBlock(signature, Wire().Text(u"Access denied"))); },
        "Access denied");
  }
  // An error block is raised locally and nothing goes back; two ends that answered errors with
  // errors could keep each other busy.
  EXPECT_TRUE(sender_.sent.empty());
}

// Lets a test run its own code as action 0x20 from inside HandleBlock. Returning false for other
// codes leaves them to the interpreter, which reports them as invalid actions. The action member
// must be set before a block with 0x20 arrives, as calling an empty std::function throws.
class ThrowingInterpreter : public TDataBlockInterpreter {
 public:
  using TDataBlockInterpreter::TDataBlockInterpreter;
  std::function<void()> action;
  bool HandleCustomAction(int32_t code, const RefPtr<IDataBlock>&) override {
    if (code != 0x20) return false;
    action();
    return true;
  }
};

// When serving, a failure must not leave HandleBlock: it is turned into one 0xDB01 block with the
// message as text, sent without waiting. An unknown action is reported by its low byte, so 0xDA07
// and 0xDB07 both give 7. The std::bad_alloc case expects a fixed text.
TEST_F(InterpreterTest, ServingFailuresBecomeErrorReplies) {
  ThrowingInterpreter interpreter(&sender_, NoClasses(), "");
  struct {
    const char* name;
    int32_t signature;
    std::function<void()> action;
    std::u16string text;
  } cases[] = {
      {"unknown action", 0xDA07, nullptr, u"Invalid action received: 7"},
      {"unknown action in a reply", 0xDB07, nullptr, u"Invalid action received: 7"},
      {"failure of our own", 0xDA20, [] { throw EConvertError("bad number"); }, u"bad number"},
      {"memory runs out", 0xDA20, [] { throw std::bad_alloc(); }, u"Out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender_.sent.clear();
    interpreter.action = c.action;
    RefPtr<IDataBlock> block = testing::MakeBlock(c.signature, Wire().Int(1).Int(2));
    interpreter.HandleBlock(block);
    ASSERT_EQ(sender_.sent.size(), 1u);
    EXPECT_EQ(sender_.sent[0].signature, 0xDB01);
    EXPECT_FALSE(sender_.sent[0].waited);
    EXPECT_EQ(sender_.sent[0].body, Bytes(Wire().Text(c.text)));
  }
  // Still serving afterwards.
  sender_.sent.clear();
  // An action that succeeds causes no block by itself, so an empty record means that no error was
  // reported either.
  interpreter.action = [] {};
  interpreter.HandleBlock(testing::MakeBlock(0xDA20, {}));
  EXPECT_TRUE(sender_.sent.empty());
}

}  // namespace
}  // namespace tarnwick
