/*
 * Tests calling an automation object by member name, driven by a compact byte descriptor and a
 * list of arguments. LateBoundCall resolves the target variant to an object, looks up the names
 * with GetIDsOfNames, lays the arguments out in reverse order and calls Invoke; a fake object
 * records what reaches it and answers as each test configures it. The tests pin down slot
 * contents, flags and write-back to the caller's variables, and at which stage each kind of bad
 * input is turned away. The last tests cover how status codes become exceptions.
 */
#include "protocol/late_bound_call.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/exceptions.h"
#include "protocol/variant_array.h"
#include "tests/support/expect_failure.h"
#include "tests/support/plain_dispatch.h"

namespace tarnwick {
namespace {

constexpr DISPID kFirstId = 100;  // the fake hands out kFirstId + name index

// Records what the late-bound call hands it and answers as configured.
class FakeDispatch : public testing::PlainDispatch {
 public:
  // Answers.
  HRESULT lookup_status = S_OK;
  // Makes the lookup leave by exception instead of by status, as a call that breaks down on its
  // way to the object would.
  bool lookup_throws = false;
  HRESULT invoke_status = S_OK;
  EXCEPINFO excep_to_give;
  Variant result_to_give;
  // Runs inside Invoke: may write through by-reference slots, set the result
  // or throw.
  std::function<void(DISPPARAMS&, Variant*)> on_invoke;

  // What it saw.
  int lookups = 0;
  // Starts with a non-null value, so a later match with GUID_NULL proves that the lookup passed
  // it. The interface id and locale of Invoke, and arg_error_given, likewise start at values the
  // tests do not expect.
  GUID lookup_iid{1, 0, 0, {}};
  std::vector<std::u16string> names;
  int invokes = 0;
  DISPID invoked_id = 0;
  GUID invoke_iid{1, 0, 0, {}};
  LCID invoke_locale = 99;
  uint16_t flags = 0;
  std::vector<Variant> slots;  // copies; a by-reference slot keeps its address
  std::vector<DISPID> named_ids;
  bool result_wanted = false;
  bool excep_info_cleared = false;
  bool arg_error_given = true;

  HRESULT GetIDsOfNames(const GUID& iid, const char16_t* const* name_array, uint32_t count, LCID,
                        DISPID* ids) override {
    ++lookups;
    lookup_iid = iid;
    names.assign(name_array, name_array + count);
    if (lookup_throws) throw Exception("Lookup failed on the wire");
    // Ids are filled in for positive statuses too, because the call treats those as success and
    // goes on to use the ids.
    if (lookup_status >= 0) {
      for (uint32_t i = 0; i < count; ++i) ids[i] = kFirstId + static_cast<DISPID>(i);
    }
    return lookup_status;
  }

  HRESULT Invoke(DISPID id, const GUID& iid, LCID locale, uint16_t invoke_flags, DISPPARAMS* params, Variant* result,
                 EXCEPINFO* excep_info, uint32_t* arg_error) override {
    ++invokes;
    invoked_id = id;
    invoke_iid = iid;
    invoke_locale = locale;
    flags = invoke_flags;
    // Copied before on_invoke runs, so by-value slots show what was passed in. The address in a
    // by-reference slot may belong to a temporary of the call, so after the call compare it but do
    // not read through it.
    slots.assign(params->rgvarg, params->rgvarg + params->cArgs);
    named_ids.assign(params->rgdispidNamedArgs, params->rgdispidNamedArgs + params->cNamedArgs);
    result_wanted = result != nullptr;
    // Looked at before the configured exception details are written below; otherwise it would
    // describe the fake's own answer.
    excep_info_cleared = excep_info != nullptr && excep_info->scode == 0 && excep_info->bstrDescription.empty() &&
                         excep_info->bstrSource.empty() && excep_info->bstrHelpFile.empty();
    arg_error_given = arg_error != nullptr;
    if (on_invoke) on_invoke(*params, result);
    // On S_OK the configured value, empty by default, replaces whatever on_invoke stored. Under
    // another status the value from on_invoke stays, which the failure tests rely on.
    if (result != nullptr && invoke_status == S_OK) *result = result_to_give;
    if (invoke_status == DISP_E_EXCEPTION) *excep_info = excep_to_give;
    return invoke_status;
  }
};

// Builds a descriptor: call kind, argument count, named count, one type byte per argument, then
// the names, each ended by a zero byte. Descriptor(DISPATCH_METHOD, {VT_I4}, 0, {"M"}) gives 01 01
// 00 03 4D 00. The named count is not compared with the list of names, so the caller has to supply
// the member name plus one name per named argument.
std::vector<uint8_t> Descriptor(uint8_t kind, const std::vector<uint8_t>& types, uint8_t named,
                                const std::vector<std::string>& names) {
  std::vector<uint8_t> bytes{kind, static_cast<uint8_t>(types.size()), named};
  for (uint8_t type : types) bytes.push_back(type);
  for (const std::string& name : names) {
    for (char c : name) bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  return bytes;
}

// The receive command's descriptor, byte for byte.
const std::vector<uint8_t> kReadDBFile{0x01, 0x01, 0x00, 0x83, 'R', 'e', 'a', 'd', 'D', 'B', 'F', 'i', 'l', 'e', 0x00};

using testing::ExpectFailure;

// Compares type and value. Text is compared by its characters, other types by the raw bytes of
// their payload.
void ExpectSameValue(const Variant& expected, const Variant& actual) {
  ASSERT_EQ(expected.Type(), actual.Type());
  if (expected.Type() == VT_BSTR) {
    EXPECT_EQ(expected.Text(), actual.Text());
  } else {
    int width = PayloadWidth(expected.Type());
    // A type without a fixed payload width fails here instead of passing on a comparison of zero
    // bytes.
    ASSERT_GT(width, 0);
    EXPECT_EQ(0, std::memcmp(expected.Payload(), actual.Payload(), static_cast<size_t>(width)));
  }
}

// Gives each test a new fake and a variant that refers to it. The fake's counters start at zero
// for a test but add up over the calls within it, so table-driven tests have to compare running
// totals or check for zero at the end.
class LateBoundCallTest : public ::testing::Test {
 protected:
  RefPtr<FakeDispatch> fake = MakeRef<FakeDispatch>();
  Variant target = Variant::FromDispatch(fake);
};

TEST_F(LateBoundCallTest, ToolCallWritesPayloadSizeIntoCallersVariable) {
  int32_t PayloadSize = 0;
  int32_t sent_value = -1;
  // Reads the caller's variable through the slot before overwriting it, which shows that the slot
  // carries the value both in and out.
  fake->on_invoke = [&](DISPPARAMS& params, Variant*) {
    ASSERT_EQ(params.cArgs, 1u);
    auto* size = static_cast<int32_t*>(params.rgvarg[0].Reference());
    sent_value = *size;
    *size = 4711;
  };
  fake->result_to_give = Variant::FromUtf16(u"payload");
  CallArgument args[] = {CallArgument::ByRef(&PayloadSize)};
  // Starts as an integer, so the text found afterwards must have come from the call.
  Variant Payload = Variant::FromInt32(1);

  // The descriptor reads: kind 1 (method), 1 argument, 0 named, type byte 0x83, which is the
  // by-reference flag 0x80 with VT_I4 (3).
  LateBoundCall(&Payload, target, kReadDBFile, args);

  EXPECT_EQ(fake->lookups, 1);
  EXPECT_EQ(fake->lookup_iid, GUID_NULL);
  EXPECT_EQ(fake->names, std::vector<std::u16string>{u"ReadDBFile"});
  EXPECT_EQ(fake->invokes, 1);
  EXPECT_EQ(fake->invoked_id, kFirstId);
  EXPECT_EQ(fake->invoke_iid, GUID_NULL);
  EXPECT_EQ(fake->invoke_locale, 0u);
  // No property-get bit is added although a result is wanted, because the call has an argument;
  // the flags table further down has the case without arguments.
  EXPECT_EQ(fake->flags, DISPATCH_METHOD);
  ASSERT_EQ(fake->slots.size(), 1u);
  EXPECT_EQ(fake->slots[0].Type(), VT_BYREF | VT_I4);
  EXPECT_EQ(fake->slots[0].Reference(), &PayloadSize);  // never a copy
  EXPECT_TRUE(fake->named_ids.empty());
  EXPECT_TRUE(fake->result_wanted);
  EXPECT_TRUE(fake->excep_info_cleared);
  EXPECT_FALSE(fake->arg_error_given);
  EXPECT_EQ(sent_value, 0);
  EXPECT_EQ(PayloadSize, 4711);
  ASSERT_EQ(Payload.Type(), VT_BSTR);
  EXPECT_EQ(Payload.Text(), u"payload");
}

// Mixes positional, omitted and named arguments in one call. Call order 7, "two", Skipped, Target
// becomes slots 3, 2, 1, 0, so the named arguments, which come last in the call, take the lowest
// slots, and named id i belongs to slot i.
TEST_F(LateBoundCallTest, SlotsRunLastFirstAndNamedIdsFollowThem) {
  // Open(7, "two", <omitted> Skipped:=, Target:=text) with the last two named.
  std::u16string text = u"in";
  fake->on_invoke = [](DISPPARAMS& params, Variant*) {
    *static_cast<std::u16string*>(params.rgvarg[0].Reference()) = u"out";
  };
  // Three entries serve four described arguments, since the omitted one (VT_ERROR) has none;
  // Target therefore takes the third entry, not the fourth.
  CallArgument args[] = {CallArgument::ByValue(Variant::FromInt32(7)), CallArgument::ByValue(Variant::FromLocal("two")),
                         CallArgument::ByRef(&text)};

  LateBoundCall(nullptr, target,
                Descriptor(DISPATCH_METHOD, {VT_I4, StringArgType, VT_ERROR, ByRefArgFlag | VT_BSTR}, 2,
                           {"Open", "Skipped", "Target"}),
                args);

  // Named arguments are looked up in reverse call order.
  EXPECT_EQ(fake->names, (std::vector<std::u16string>{u"Open", u"Target", u"Skipped"}));
  // The member's name goes first in the lookup, so its id is the one at index 0.
  EXPECT_EQ(fake->invoked_id, kFirstId);
  // Slot 0 (Target) pairs with the id at name index 1.
  EXPECT_EQ(fake->named_ids, (std::vector<DISPID>{kFirstId + 1, kFirstId + 2}));
  EXPECT_EQ(fake->flags, DISPATCH_METHOD);
  EXPECT_FALSE(fake->result_wanted);
  ASSERT_EQ(fake->slots.size(), 4u);
  EXPECT_EQ(fake->slots[0].Type(), VT_BYREF | VT_BSTR);
  EXPECT_EQ(fake->slots[0].Reference(), &text);
  // The omitted argument still fills a slot, holding the error code that marks a parameter as not
  // supplied. Leaving the slot out would shift the pairing of named ids and slots.
  ExpectSameValue(Variant::FromPayload(VT_ERROR, &DISP_E_PARAMNOTFOUND), fake->slots[1]);
  ExpectSameValue(Variant::FromUtf16(u"two"), fake->slots[2]);
  ExpectSameValue(Variant::FromInt32(7), fake->slots[3]);
  EXPECT_EQ(text, u"out");
}

// Each row passes one value under a type byte and states the slot it must give. An integer is
// narrowed when it fits the smaller type, local text arrives as UTF-16, and VT_VARIANT puts the
// value in the slot with its own type, without a wrapper.
TEST_F(LateBoundCallTest, ByValueSlotHoldsTheValueOfTheDescribedType) {
  // FromPayload reads the value through a pointer, so the numbers need variables to point at.
  const double half = 2.5;
  const int64_t currency = 123456;
  const int16_t minus_seven = -7;
  const uint8_t two_hundred = 200;
  struct Case {
    const char* name;
    uint8_t type_byte;
    Variant argument;
    Variant slot;
  } cases[] = {
      {"int", VT_I4, Variant::FromInt32(-5), Variant::FromInt32(-5)},
      {"widened int to smallint", VT_I2, Variant::FromInt32(-7), Variant::FromPayload(VT_I2, &minus_seven)},
      {"widened int to byte", VT_UI1, Variant::FromInt32(200), Variant::FromPayload(VT_UI1, &two_hundred)},
      {"double", VT_R8, Variant::FromPayload(VT_R8, &half), Variant::FromPayload(VT_R8, &half)},
      {"currency", VT_CY, Variant::FromPayload(VT_CY, &currency), Variant::FromPayload(VT_CY, &currency)},
      {"boolean", VT_BOOL, Variant::FromBool(true), Variant::FromBool(true)},
      {"text", VT_BSTR, Variant::FromUtf16(u"x"), Variant::FromUtf16(u"x")},
      {"variant is the value itself", VT_VARIANT, Variant::FromUtf16(u"v"), Variant::FromUtf16(u"v")},
      {"local text", StringArgType, Variant::FromLocal("abc"), Variant::FromUtf16(u"abc")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallArgument args[] = {CallArgument::ByValue(c.argument)};
    LateBoundCall(nullptr, target, Descriptor(DISPATCH_METHOD, {c.type_byte}, 0, {"M"}), args);
    ASSERT_EQ(fake->slots.size(), 1u);
    ExpectSameValue(c.slot, fake->slots[0]);
  }
}

TEST_F(LateBoundCallTest, ByRefSlotPointsAtCallersVariable) {
  // The fake records the address without reading through it, so one aligned, zeroed buffer can
  // serve for each type code.
  alignas(8) unsigned char variable[64] = {};
  const VarType codes[] = {VT_I2,       VT_I4,   VT_R8,      VT_CY,  VT_DATE, VT_BSTR,
                           VT_DISPATCH, VT_BOOL, VT_VARIANT, VT_UI1, VT_UI4};
  for (VarType code : codes) {
    SCOPED_TRACE(code);
    CallArgument args[] = {CallArgument::ByRef(variable)};
    // The type byte has room for a code and the by-reference flag together; the slot then carries
    // the same code with VT_BYREF in place of that flag.
    LateBoundCall(nullptr, target, Descriptor(DISPATCH_METHOD, {static_cast<uint8_t>(ByRefArgFlag | code)}, 0, {"M"}),
                  args);
    ASSERT_EQ(fake->slots.size(), 1u);
    EXPECT_EQ(fake->slots[0].Type(), VT_BYREF | code);
    EXPECT_EQ(fake->slots[0].Reference(), variable);
  }
}

// Covers codes that get no conversion. They must neither be refused nor be replaced by another
// type: the code from the descriptor becomes the slot's type.
TEST_F(LateBoundCallTest, CodesWithoutAKindOfTheirOwnGoIntoTheirSlotsAsTheyAre) {
  // By reference the slot points at the caller's variable; by value it holds
  // the 4 bytes of the value under the code.
  const VarType codes[] = {VT_EMPTY, VT_NULL, VT_DECIMAL, 15, VT_I8, 21, 0x47, 0x7F};
  for (VarType code : codes) {
    SCOPED_TRACE(code);
    int32_t variable = 0;
    CallArgument by_ref[] = {CallArgument::ByRef(&variable)};
    LateBoundCall(nullptr, target, Descriptor(DISPATCH_METHOD, {static_cast<uint8_t>(ByRefArgFlag | code)}, 0, {"M"}),
                  by_ref);
    ASSERT_EQ(fake->slots.size(), 1u);
    EXPECT_EQ(fake->slots[0].Type(), VT_BYREF | code);
    EXPECT_EQ(fake->slots[0].Reference(), &variable);

    // The four bytes all differ, so a value that was cut short or had its bytes reordered would
    // not compare equal.
    CallArgument by_value[] = {CallArgument::ByValue(Variant::FromInt32(0x01020304))};
    LateBoundCall(nullptr, target, Descriptor(DISPATCH_METHOD, {static_cast<uint8_t>(code)}, 0, {"M"}), by_value);
    ASSERT_EQ(fake->slots.size(), 1u);
    // The slot's type follows the descriptor, not the integer that was passed. Under VT_EMPTY, for
    // example, the slot is typed empty and yet carries the four bytes.
    EXPECT_EQ(fake->slots[0].Type(), code);
    EXPECT_EQ(fake->slots[0].AsInt32(), 0x01020304);
  }
}

TEST_F(LateBoundCallTest, OmittedArgumentTakesNoEntry) {
  // VT_ERROR marks an omitted argument with or without the by-reference flag. Both forms are
  // called with an empty argument list and yield the same by-value slot.
  for (uint8_t type_byte : {uint8_t{VT_ERROR}, uint8_t{ByRefArgFlag | VT_ERROR}}) {
    LateBoundCall(nullptr, target, Descriptor(DISPATCH_METHOD, {type_byte}, 0, {"M"}), {});
    ASSERT_EQ(fake->slots.size(), 1u);
    ExpectSameValue(Variant::FromPayload(VT_ERROR, &DISP_E_PARAMNOTFOUND), fake->slots[0]);
  }
}

// A std::string cannot be handed to the object directly, so the slot points at a temporary UTF-16
// string. The temporary is converted back into the caller's variable after a successful Invoke; on
// failure the variable keeps its old text.
TEST_F(LateBoundCallTest, LocalTextByRefGoesBackOnlyAfterSuccess) {
  std::string text = "abc";
  std::u16string seen;
  fake->on_invoke = [&](DISPPARAMS& params, Variant*) {
    ASSERT_EQ(params.rgvarg[0].Type(), VT_BYREF | VT_BSTR);
    auto* temp = static_cast<std::u16string*>(params.rgvarg[0].Reference());
    seen = *temp;
    *temp = u"changed";
  };
  const auto descriptor = Descriptor(DISPATCH_METHOD, {ByRefArgFlag | StringArgType}, 0, {"M"});
  CallArgument args[] = {CallArgument::ByRef(&text)};

  // The fake changes the temporary in this round too, so an unchanged text shows that the copy
  // back was skipped, not that there was nothing to copy.
  fake->invoke_status = DISP_E_MEMBERNOTFOUND;
  ExpectFailure<EOleSysError>([&] { LateBoundCall(nullptr, target, descriptor, args); }, "OLE error 80020003");
  EXPECT_EQ(seen, u"abc");
  EXPECT_EQ(text, "abc");

  fake->invoke_status = S_OK;
  LateBoundCall(nullptr, target, descriptor, args);
  EXPECT_EQ(text, "changed");
}

// Both arguments name the same variable, but each has a temporary of its own. Slot 1 belongs to
// the first argument and slot 0 to the second, and the variable must end up with the text from
// slot 1. The order of copying back therefore matters: the first argument's text has to be written
// last.
TEST_F(LateBoundCallTest, LocalTextPassedTwiceKeepsFirstArgumentsText) {
  std::string text = "start";
  fake->on_invoke = [](DISPPARAMS& params, Variant*) {
    *static_cast<std::u16string*>(params.rgvarg[1].Reference()) = u"first";
    *static_cast<std::u16string*>(params.rgvarg[0].Reference()) = u"second";
  };
  CallArgument args[] = {CallArgument::ByRef(&text), CallArgument::ByRef(&text)};
  LateBoundCall(nullptr, target,
                Descriptor(DISPATCH_METHOD, {ByRefArgFlag | StringArgType, ByRefArgFlag | StringArgType}, 0, {"M"}),
                args);
  EXPECT_EQ(text, "first");
}

// Pins down the flags sent for each call kind. A method without arguments whose result is wanted
// goes out as 3, method (1) plus property get (2), so that a property can be read with the same
// syntax. A property write sends 4, or 8 (put by reference) when slot 0 holds an object. It also
// puts DISPID_PROPERTYPUT at the head of the named ids.
TEST_F(LateBoundCallTest, FlagsFollowCallKindAndSlotZero) {
  // Serves as an argument value alone. The check at the end makes sure that passing an object does
  // not cause names to be looked up on it.
  RefPtr<FakeDispatch> other = MakeRef<FakeDispatch>();
  // A by-reference VT_DISPATCH slot points at a variable of this type, a RefPtr to the base
  // interface, not at the object itself.
  RefPtr<IUnknown> object_variable(other.get());
  Variant variant_variable = Variant::FromDispatch(other);
  const DISPID put = DISPID_PROPERTYPUT;
  struct Case {
    const char* name;
    uint8_t kind;
    std::vector<uint8_t> types;
    uint8_t named;
    std::vector<CallArgument> args;
    bool want_result;
    uint16_t flags;
    std::vector<DISPID> named_ids;
  } cases[] = {
      {"method, no arguments, result", DISPATCH_METHOD, {}, 0, {}, true, 3, {}},
      {"method, no arguments, no result", DISPATCH_METHOD, {}, 0, {}, false, 1, {}},
      {"method, one argument, result",
       DISPATCH_METHOD,
       {VT_I4},
       0,
       {CallArgument::ByValue(Variant::FromInt32(1))},
       true,
       1,
       {}},
      {"property read", DISPATCH_PROPERTYGET, {}, 0, {}, true, 2, {}},
      {"indexed property read",
       DISPATCH_PROPERTYGET,
       {VT_I4},
       0,
       {CallArgument::ByValue(Variant::FromInt32(1))},
       true,
       2,
       {}},
      {"property write",
       DISPATCH_PROPERTYPUT,
       {VT_I4},
       0,
       {CallArgument::ByValue(Variant::FromInt32(1))},
       false,
       4,
       {put}},
      {"property write of an object",
       DISPATCH_PROPERTYPUT,
       {VT_DISPATCH},
       0,
       {CallArgument::ByValue(Variant::FromDispatch(other))},
       false,
       8,
       {put}},
      {"property write of an object by reference",
       DISPATCH_PROPERTYPUT,
       {ByRefArgFlag | VT_DISPATCH},
       0,
       {CallArgument::ByRef(&object_variable)},
       false,
       8,
       {put}},
      {"property write of a variant holding an object",
       DISPATCH_PROPERTYPUT,
       {VT_VARIANT},
       0,
       {CallArgument::ByValue(variant_variable)},
       false,
       8,
       {put}},
      {"property write of a variant reference (slot is VT_VARIANT)",
       DISPATCH_PROPERTYPUT,
       {ByRefArgFlag | VT_VARIANT},
       0,
       {CallArgument::ByRef(&variant_variable)},
       false,
       4,
       {put}},
      {"property write whose object is not in slot 0",
       DISPATCH_PROPERTYPUT,
       {VT_DISPATCH, VT_I4},
       0,
       {CallArgument::ByValue(Variant::FromDispatch(other)), CallArgument::ByValue(Variant::FromInt32(1))},
       false,
       4,
       {put}},
      {"property write with a named argument",
       DISPATCH_PROPERTYPUT,
       {VT_I4, VT_I4},
       1,
       {CallArgument::ByValue(Variant::FromInt32(1)), CallArgument::ByValue(Variant::FromInt32(2))},
       false,
       4,
       {put, kFirstId + 1}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names{"Member"};
    // Names are looked up after the member's, so Arg0 gets kFirstId + 1. In the last row this
    // follows the put id, giving {put, 101}.
    for (int i = 0; i < c.named; ++i) names.push_back("Arg" + std::to_string(i));
    Variant result;
    // A null result pointer means that no result is wanted, which by itself changes the flags of a
    // method without arguments from 3 to 1.
    LateBoundCall(c.want_result ? &result : nullptr, target, Descriptor(c.kind, c.types, c.named, names), c.args);
    EXPECT_EQ(fake->flags, c.flags);
    EXPECT_EQ(fake->named_ids, c.named_ids);
    EXPECT_EQ(fake->result_wanted, c.want_result);
  }
  EXPECT_EQ(other->lookups, 0);
}

// A target may be a reference instead of an object. The call follows variant references until it
// reaches something else, here up to two levels (middle, then inner, then the fake), and also
// accepts a reference to an object variable.
TEST_F(LateBoundCallTest, TargetReferencesLeadToTheObject) {
  RefPtr<IUnknown> object_variable(fake.get());
  Variant inner = Variant::FromDispatch(fake);
  Variant middle = Variant::ByRef(VT_VARIANT, &inner);
  struct Case {
    const char* name;
    Variant target;
  } cases[] = {
      {"reference to a variant", Variant::ByRef(VT_VARIANT, &inner)},
      {"reference to a reference to a variant", Variant::ByRef(VT_VARIANT, &middle)},
      {"reference to an object", Variant::ByRef(VT_DISPATCH, &object_variable)},
  };
  int calls = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LateBoundCall(nullptr, c.target, Descriptor(DISPATCH_METHOD, {}, 0, {"M"}), {});
    // The running total proves that each target reached this fake exactly once.
    EXPECT_EQ(fake->invokes, ++calls);
  }
}

// Fixes the order of the checks as well as the messages. An empty target with 65 arguments reports
// the target, so a target without an object is noticed before the argument limit. All of this
// happens before a name is looked up, and the caller's result is already cleared by then.
TEST_F(LateBoundCallTest, UnusableTargetFailsBeforeLookupAndLeavesResultEmpty) {
  // Holds the same fake, which does implement dispatch. The rows using it show that an object
  // typed VT_UNKNOWN is turned down by its type.
  RefPtr<IUnknown> unknown_variable(fake.get());
  RefPtr<IUnknown> null_variable;
  Variant empty;
  const ArrayBound bound{0, 3};
  // 65 is one more than the limit of 64. The run supplies a single argument entry with it, so the
  // limit must be reported before the mismatch between list and descriptor.
  std::vector<uint8_t> too_many = Descriptor(DISPATCH_METHOD, std::vector<uint8_t>(65, VT_I4), 0, {"M"});
  struct Case {
    const char* name;
    Variant target;
    std::vector<uint8_t> descriptor;
    const std::type_info& type;
    std::string message;
  } cases[] = {
      {"empty", Variant(), kReadDBFile, typeid(EVariantInvalidOpError), "Invalid variant operation"},
      {"null", Variant::Null(), kReadDBFile, typeid(EVariantInvalidOpError), "Invalid variant operation"},
      {"number", Variant::FromInt32(3), kReadDBFile, typeid(EVariantInvalidOpError), "Invalid variant operation"},
      {"text", Variant::FromUtf16(u"obj"), kReadDBFile, typeid(EVariantInvalidOpError), "Invalid variant operation"},
      {"array", MakeArray(std::span<const ArrayBound>(&bound, 1), VT_DISPATCH), kReadDBFile,
       typeid(EVariantInvalidOpError), "Invalid variant operation"},
      {"reference to empty", Variant::ByRef(VT_VARIANT, &empty), kReadDBFile, typeid(EVariantInvalidOpError),
       "Invalid variant operation"},
      {"empty with 65 arguments", Variant(), too_many, typeid(EVariantInvalidOpError), "Invalid variant operation"},
      {"null object", Variant::FromDispatch(nullptr), kReadDBFile, typeid(EVariantInvalidOpError),
       "Invalid variant operation"},
      {"reference to a null object", Variant::ByRef(VT_DISPATCH, &null_variable), kReadDBFile,
       typeid(EVariantInvalidOpError), "Invalid variant operation"},
      {"65 arguments", Variant::FromDispatch(fake), too_many, typeid(EOleError),
       "Dispatch methods do not support more than 64 parameters"},
      {"unknown object", Variant::FromUnknown(RefPtr<IUnknown>(fake.get())), kReadDBFile, typeid(EOleError),
       "Variant does not reference an automation object"},
      {"reference to an unknown object", Variant::ByRef(VT_UNKNOWN, &unknown_variable), kReadDBFile, typeid(EOleError),
       "Variant does not reference an automation object"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t size = 0;
    CallArgument args[] = {CallArgument::ByRef(&size)};
    // Starts non-empty so that VT_EMPTY afterwards shows the result was cleared even though the
    // call failed.
    Variant result = Variant::FromInt32(1);
    ExpectFailure([&] { LateBoundCall(&result, c.target, c.descriptor, args); }, c.type, c.message);
    EXPECT_EQ(result.Type(), VT_EMPTY);
  }
  EXPECT_EQ(fake->lookups, 0);
}

// Cuts the record short at each of its parts in turn, then tries counts and kinds that are out of
// range. Kind 3 is refused in a descriptor although 3 is a valid set of flags for Invoke: the call
// itself adds the second bit.
TEST_F(LateBoundCallTest, MalformedDescriptorFailsCleanly) {
  // Each descriptor is its own exact-size allocation, so reading past it
  // shows under the address sanitizer.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"no named count", {1, 0}},
      {"type byte missing", {1, 2, 0, 3}},
      {"no name", {1, 1, 0, 3}},
      {"name without terminator", {1, 0, 0, 'A', 'B'}},
      {"named-argument name missing", {1, 1, 1, 3, 'M', 0}},
      {"more named than arguments", {1, 1, 2, 3, 'M', 0, 'A', 0, 'B', 0}},
      {"call kind 0", {0, 0, 0, 'M', 0}},
      {"call kind 3", {3, 0, 0, 'M', 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailure([&] { LateBoundCall(nullptr, target, c.bytes, {}); }, typeid(EOleError), "Invalid call descriptor");
  }
  EXPECT_EQ(fake->lookups, 0);
}

TEST(CallDescriptorTest, ParseSplitsTypesAndNames) {
  // Trailing bytes after the last name are not part of the record.
  const std::vector<uint8_t> bytes{
      DISPATCH_PROPERTYPUT, 3, 1, VT_I4, VT_ERROR, ByRefArgFlag | VT_VARIANT, 'V', 'a', 'l', 0, 'I', 'x', 0, 0xEE};
  // The names come back as string views, which do not own their characters, so the byte vector is
  // kept in a variable for the length of the test.
  CallDescriptor d = CallDescriptor::Parse(bytes);
  EXPECT_EQ(d.call_kind, DISPATCH_PROPERTYPUT);
  EXPECT_EQ(d.arg_count, 3);
  EXPECT_EQ(d.named_arg_count, 1);
  EXPECT_EQ(std::vector<uint8_t>(d.arg_types.begin(), d.arg_types.end()),
            (std::vector<uint8_t>{VT_I4, VT_ERROR, ByRefArgFlag | VT_VARIANT}));
  // One named argument means two names to read, the member's first. Parsing stops after the
  // second, which leaves 0xEE unread.
  EXPECT_EQ(d.names, (std::vector<std::string_view>{"Val", "Ix"}));
  // Of three arguments the VT_ERROR one is omitted, so two entries are expected from the caller.
  EXPECT_EQ(d.PresentArgCount(), 2);
}

// The list needs exactly one entry per argument that is not omitted, and each must be of the form
// its type byte asks for: a non-null reference with the flag, a value without it. A mismatch is
// reported before the lookup.
TEST_F(LateBoundCallTest, ArgumentListMustMatchDescriptor) {
  int32_t size = 0;
  struct Case {
    const char* name;
    std::vector<uint8_t> descriptor;
    std::vector<CallArgument> args;
  } cases[] = {
      {"no entry", kReadDBFile, {}},
      {"one entry too many", kReadDBFile, {CallArgument::ByRef(&size), CallArgument::ByRef(&size)}},
      {"null reference", kReadDBFile, {CallArgument::ByRef(nullptr)}},
      {"value where a reference is due", kReadDBFile, {CallArgument::ByValue(Variant::FromInt32(1))}},
      {"entry for an omitted argument",
       Descriptor(DISPATCH_METHOD, {VT_ERROR}, 0, {"M"}),
       {CallArgument::ByValue(Variant::FromInt32(1))}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailure([&] { LateBoundCall(nullptr, target, c.descriptor, c.args); }, typeid(EOleError),
                  "Argument list does not match call descriptor");
  }
  EXPECT_EQ(fake->lookups, 0);
}

// Values are not converted freely. Text "7" is not parsed into an integer, and a number must fit
// its target: 256 is one above the byte range, -32769 one below the smallint range, and -1 has no
// unsigned form.
TEST_F(LateBoundCallTest, ByValueOfAnotherTypeFailsBeforeInvoke) {
  struct Case {
    uint8_t type_byte;
    Variant value;
    const std::type_info& type;
    std::string message;
  } cases[] = {
      {VT_I4, Variant::FromUtf16(u"7"), typeid(EVariantTypeCastError),
       "Could not convert variant of type (OleStr) into type (Integer)"},
      {VT_UI1, Variant::FromInt32(256), typeid(EVariantOverflowError),
       "Overflow while converting variant of type (Integer) into type (Byte)"},
      {VT_I2, Variant::FromInt32(-32769), typeid(EVariantOverflowError),
       "Overflow while converting variant of type (Integer) into type (Smallint)"},
      {VT_UI4, Variant::FromInt32(-1), typeid(EVariantOverflowError),
       "Overflow while converting variant of type (Integer) into type (LongWord)"},
      {StringArgType, Variant::Null(), typeid(EVariantTypeCastError),
       "Could not convert variant of type (Null) into type (OleStr)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    CallArgument args[] = {CallArgument::ByValue(c.value)};
    ExpectFailure([&] { LateBoundCall(nullptr, target, Descriptor(DISPATCH_METHOD, {c.type_byte}, 0, {"M"}), args); },
                  c.type, c.message);
  }
  // Invoke is the only call counted here; whether names were looked up before the failure is left
  // open.
  EXPECT_EQ(fake->invokes, 0);
}

// An unknown name gives a message with the member's name in it, while other negative statuses give
// a system error that shows the status in hex. Neither goes on to Invoke.
TEST_F(LateBoundCallTest, LookupFailures) {
  int32_t size = 0;
  struct Case {
    HRESULT status;
    std::vector<uint8_t> descriptor;
    std::vector<CallArgument> args;
    const std::type_info& type;
    std::string message;
  } cases[] = {
      {DISP_E_UNKNOWNNAME,
       kReadDBFile,
       {CallArgument::ByRef(&size)},
       typeid(EOleError),
       "Method 'ReadDBFile' not supported by automation object"},
      // The remote object serves one name per lookup only.
      {E_NOTIMPL,
       Descriptor(DISPATCH_METHOD, {VT_I4}, 1, {"Open", "Mode"}),
       {CallArgument::ByValue(Variant::FromInt32(1))},
       typeid(EOleSysError),
       "OLE error 80004001"},
      {DISP_E_MEMBERNOTFOUND, kReadDBFile, {CallArgument::ByRef(&size)}, typeid(EOleSysError), "OLE error 80020003"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    fake->lookup_status = c.status;
    ExpectFailure([&] { LateBoundCall(nullptr, target, c.descriptor, c.args); }, c.type, c.message);
    // The helper above compares type and message, so the call is repeated to catch the exception
    // and read its status code.
    if (c.type == typeid(EOleSysError)) {
      try {
        LateBoundCall(nullptr, target, c.descriptor, c.args);
      } catch (const EOleSysError& e) {
        EXPECT_EQ(e.ErrorCode(), c.status);
      }
    }
  }
  EXPECT_EQ(fake->invokes, 0);

  // A positive lookup status is no failure.
  fake->lookup_status = 1;
  // The fake fills in ids for status 1 as well, so the call has a valid id to invoke. The count of
  // 1 also confirms that none of the failing rows got that far.
  CallArgument args[] = {CallArgument::ByRef(&size)};
  LateBoundCall(nullptr, target, kReadDBFile, args);
  EXPECT_EQ(fake->invokes, 1);
}

// A failing Invoke does not undo what the object already did. The caller's integer was written
// through its slot and keeps 12, and the result keeps the 9 set in on_invoke, since the fake
// leaves it alone under a failure status.
TEST_F(LateBoundCallTest, InvokeFailureRaisesAndHandsBackResultAsItStood) {
  int32_t size = 0;
  fake->on_invoke = [&](DISPPARAMS& params, Variant* result) {
    *static_cast<int32_t*>(params.rgvarg[0].Reference()) = 12;
    *result = Variant::FromInt32(9);
  };
  fake->invoke_status = DISP_E_EXCEPTION;
  fake->excep_to_give.bstrDescription = u"Disk full. \r\n";
  fake->excep_to_give.bstrSource = u"QuellbarServer";
  fake->excep_to_give.bstrHelpFile = u"server.hlp";
  fake->excep_to_give.scode = static_cast<HRESULT>(0x80070070u);
  CallArgument args[] = {CallArgument::ByRef(&size)};
  Variant result;
  try {
    LateBoundCall(&result, target, kReadDBFile, args);
    ADD_FAILURE() << "no failure";
  } catch (const EOleException& e) {
    // The trailing line break, space and full stop are trimmed from "Disk full. \r\n".
    EXPECT_EQ(e.Message(), "Disk full");
    // The code comes from scode in the exception details, not from the DISP_E_EXCEPTION that
    // Invoke returned.
    EXPECT_EQ(e.ErrorCode(), static_cast<HRESULT>(0x80070070u));
    EXPECT_EQ(e.Source(), u"QuellbarServer");
    EXPECT_EQ(e.HelpFile(), u"server.hlp");
  }
  EXPECT_EQ(size, 12);
  ASSERT_EQ(result.Type(), VT_I4);
  EXPECT_EQ(result.AsInt32(), 9);
}

// An exception thrown by the object leaves the call with its type and message intact. The local
// text is not copied back, because that step follows a successful Invoke, but a result already set
// by the object is still handed over.
TEST_F(LateBoundCallTest, FailureInsideTheObjectPassesThroughUnchanged) {
  std::string text = "abc";
  fake->on_invoke = [](DISPPARAMS& params, Variant* result) {
    *static_cast<std::u16string*>(params.rgvarg[0].Reference()) = u"partial";
    *result = Variant::FromInt32(3);
    throw ESocketConnectionError("Connection lost");
  };
  CallArgument args[] = {CallArgument::ByRef(&text)};
  const auto descriptor = Descriptor(DISPATCH_METHOD, {ByRefArgFlag | StringArgType}, 0, {"M"});
  Variant result;
  ExpectFailure([&] { LateBoundCall(&result, target, descriptor, args); }, typeid(ESocketConnectionError),
                "Connection lost");
  EXPECT_EQ(text, "abc");
  ASSERT_EQ(result.Type(), VT_I4);
  EXPECT_EQ(result.AsInt32(), 3);

  fake->lookup_throws = true;
  // Set to a number again so that the empty result below can be told apart from a leftover: the
  // call clears it before the lookup throws.
  result = Variant::FromInt32(1);
  ExpectFailure([&] { LateBoundCall(&result, target, descriptor, args); }, typeid(Exception),
                "Lookup failed on the wire");
  EXPECT_EQ(result.Type(), VT_EMPTY);
}

// Trailing full stops, spaces and control characters are cut from the description, while those
// inside it stay: "Version 1.2 failed." keeps its inner dot. If nothing remains, as with " .\r\n",
// the message falls back to the code in eight hex digits, so 0x2A becomes 0000002A. Details count
// for DISP_E_EXCEPTION alone; another status is reported as a plain system error. The row with an
// embedded zero passes a length of 6 because a plain literal would end at the zero.
TEST(RaiseDispatchErrorTest, MessageCodeAndDetails) {
  struct Case {
    HRESULT status;
    std::u16string description;
    HRESULT scode;
    const std::type_info& type;
    std::string message;
    HRESULT code;
  } cases[] = {
      {DISP_E_EXCEPTION, u"Broken file. .  ", 5, typeid(EOleException), "Broken file", 5},
      {DISP_E_EXCEPTION, u"Version 1.2 failed.", 5, typeid(EOleException), "Version 1.2 failed", 5},
      {DISP_E_EXCEPTION, std::u16string(u"Bad\0\t\x1F", 6), 5, typeid(EOleException), "Bad", 5},
      {DISP_E_EXCEPTION, u"", static_cast<HRESULT>(0x80004005u), typeid(EOleException), "OLE error 80004005",
       static_cast<HRESULT>(0x80004005u)},
      {DISP_E_EXCEPTION, u" .\r\n", 0x2A, typeid(EOleException), "OLE error 0000002A", 0x2A},
      {DISP_E_TYPEMISMATCH, u"ignored", 5, typeid(EOleSysError), "OLE error 80020005", DISP_E_TYPEMISMATCH},
      {1, u"", 0, typeid(EOleSysError), "OLE error 00000001", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXCEPINFO info;
    info.bstrDescription = c.description;
    info.bstrSource = u"Src";
    info.bstrHelpFile = u"Help";
    info.scode = c.scode;
    // This raises for whatever status it is given, even the positive 1, so callers have to decide
    // beforehand that the call failed.
    ExpectFailure([&] { RaiseDispatchError(c.status, info); }, c.type, c.message);
    try {
      RaiseDispatchError(c.status, info);
    } catch (const EOleException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(e.Source(), u"Src");
      EXPECT_EQ(e.HelpFile(), u"Help");
    } catch (const EOleSysError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
    }
  }
}

// The sign alone decides: 0x7FFFFFFF, the largest positive status, passes, and -1 raises with its
// bits shown as FFFFFFFF.
TEST(CheckStatusTest, NegativeStatusRaises) {
  for (HRESULT status : {S_OK, HRESULT{1}, HRESULT{0x7FFFFFFF}}) EXPECT_NO_THROW(CheckStatus(status));
  struct Case {
    HRESULT status;
    std::string message;
  } cases[] = {{-1, "OLE error FFFFFFFF"}, {E_NOTIMPL, "OLE error 80004001"}, {E_UNEXPECTED, "OLE error 8000FFFF"}};
  for (const Case& c : cases) {
    ExpectFailure([&] { CheckStatus(c.status); }, typeid(EOleSysError), c.message);
    try {
      CheckStatus(c.status);
    } catch (const EOleSysError& e) {
      EXPECT_EQ(e.ErrorCode(), c.status);
    }
  }
}

}  // namespace
}  // namespace tarnwick
