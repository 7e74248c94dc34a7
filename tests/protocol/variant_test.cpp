/*
 * Checks the Variant type and the functions around it: names of types, conversion to int, boolean,
 * text and object, ownership on copy, move and clear, and safe arrays with their bounds, locks and
 * elements. Most tests run a table of cases, and the failing ones compare the exact exception type
 * and its message. Small helpers build variants of a chosen type and the expected messages.
 * By-reference variants point at locals of the test, which therefore have to outlive them.
 */
#include "protocol/variant.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "protocol/exceptions.h"
#include "protocol/safe_array.h"
#include "protocol/variant_array.h"
#include "protocol/variant_conversion.h"
#include "tests/support/expect_failure.h"

namespace tarnwick {
namespace {

// Supplies an object that is not an IDispatch, for the cases where a plain interface reference
// must be refused as a dispatch object.
class FakeUnknown : public IUnknown {
 public:
  HRESULT QueryInterface(const GUID&, RefPtr<IUnknown>*) override { return E_NOINTERFACE; }
};

// Only identity and reference count of this object matter here. Its methods report "not
// implemented", so a conversion that tried to ask the object for a value would get none.
class FakeDispatch : public IDispatch {
 public:
  HRESULT QueryInterface(const GUID&, RefPtr<IUnknown>*) override { return E_NOINTERFACE; }
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, LCID, RefPtr<IUnknown>*) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const GUID&, const char16_t* const*, uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, const GUID&, LCID, uint16_t, DISPPARAMS*, Variant*, EXCEPINFO*, uint32_t*) override {
    return E_NOTIMPL;
  }
};

// Builds a Variant of any fixed-width type from a native value. The caller has to pick a T whose
// size fits the type code, since nothing compares the two, and T may be at most 8 bytes.
template <class T>
Variant Make(VarType type, T value) {
  // Zeroed and always 8 bytes long, the widest payload. A narrower value, or a type with no
  // payload at all, then never leads to a read of stray memory.
  unsigned char payload[8] = {};
  std::memcpy(payload, &value, sizeof(T));
  return Variant::FromPayload(type, payload);
}

// Makes a byte array with bounds from 0. An empty vector gives the bounds 0..-1, which is a valid
// array without elements. The items go in as 32-bit ints, and PutElement narrows them to bytes.
Variant ByteArray(std::vector<uint8_t> bytes) {
  ArrayBound bound{0, static_cast<int32_t>(bytes.size()) - 1};
  Variant array = MakeArray(std::span(&bound, 1), VT_UI1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int32_t index = static_cast<int32_t>(i);
    PutElement(array, std::span(&index, 1), Variant::FromInt32(bytes[i]));
  }
  return array;
}

// Expected text of a failed cast. The names are those TypeName gives, so the source of a byte
// array reads "Array Byte".
std::string CastText(const char* from, const char* to) {
  return Format("Could not convert variant of type (%s) into type (%s)", from, to);
}

// Expected text when the value has the right kind but does not fit the target. It goes with
// EVariantOverflowError, not with the cast error.
std::string OverflowText(const char* from, const char* to) {
  return Format("Overflow while converting variant of type (%s) into type (%s)", from, to);
}

using testing::ExpectFailure;

// These messages carry no type names, so one text serves every failure of its kind.
const char* const kCreateError = "Error creating variant or safe array";
const char* const kBadIndex = "Variant or safe array index out of bounds";
const char* const kInvalidArg = "Invalid argument";

// ---- type names ----

TEST(VariantTypeNameTest, NamesEveryCode) {
  struct Case {
    VarType word;
    const char* name;
  };
  // Codes without a name print in hex, with two digits for 15 ("$0F") but four for 21 ("$0015").
  // The flags come in front as words, "ByRef" before "Array", so 0x6011 reads "ByRef Array Byte".
  const Case cases[] = {
      {0, "Empty"},
      {1, "Null"},
      {2, "Smallint"},
      {3, "Integer"},
      {4, "Single"},
      {5, "Double"},
      {6, "Currency"},
      {7, "Date"},
      {8, "OleStr"},
      {9, "Dispatch"},
      {10, "Error"},
      {11, "Boolean"},
      {12, "Variant"},
      {13, "Unknown"},
      {14, "Decimal"},
      {15, "$0F"},
      {16, "ShortInt"},
      {17, "Byte"},
      {18, "Word"},
      {19, "LongWord"},
      {20, "Int64"},
      {21, "$0015"},
      {0x100, "String"},
      {0x101, "Any"},
      {0xFFF, "$0FFF"},
      {0x1003, "Integer"},  // bit 12 means nothing
      {0x2011, "Array Byte"},
      {0x4003, "ByRef Integer"},
      {0x6011, "ByRef Array Byte"},
      {0x600C, "ByRef Array Variant"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TypeName(c.word), c.name) << "type word " << c.word;
  }
}

// ---- conversions ----

enum class Outcome { kValue, kCast, kOverflow };

// `value` counts only for kValue, and `source_name` only for the two failures, where it goes into
// the expected message.
struct IntCase {
  const char* name;
  Variant source;
  Outcome outcome;
  int32_t value;
  const char* source_name;  // for failures
};

TEST(VariantConversionTest, ToInt32) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Fractions round to the nearest integer with ties to the even one, and the range is checked
  // after that: 2147483647.5 rounds up to 2147483648 and overflows, while -2147483648.5 rounds to
  // the minimum and fits. Currency is stored times 10000, so 25000 is 2.5 and gives 2, while 15001
  // is 1.5001, past the tie, and gives 2 as well.
  const IntCase cases[] = {
      {"empty", Variant(), Outcome::kValue, 0, nullptr},
      {"null", Variant::Null(), Outcome::kCast, 0, "Null"},
      {"i1", Make<int8_t>(VT_I1, -128), Outcome::kValue, -128, nullptr},
      {"i2", Make<int16_t>(VT_I2, -5), Outcome::kValue, -5, nullptr},
      {"i4 min", Variant::FromInt32(INT32_MIN), Outcome::kValue, INT32_MIN, nullptr},
      {"ui1", Make<uint8_t>(VT_UI1, 255), Outcome::kValue, 255, nullptr},
      {"ui2", Make<uint16_t>(VT_UI2, 65535), Outcome::kValue, 65535, nullptr},
      {"ui4 at limit", Make<uint32_t>(VT_UI4, 2147483647u), Outcome::kValue, 2147483647, nullptr},
      {"ui4 above limit", Make<uint32_t>(VT_UI4, 2147483648u), Outcome::kOverflow, 0, "LongWord"},
      {"r8 2.5 ties to even", Make(VT_R8, 2.5), Outcome::kValue, 2, nullptr},
      {"r8 3.5 ties to even", Make(VT_R8, 3.5), Outcome::kValue, 4, nullptr},
      {"r8 -2.5", Make(VT_R8, -2.5), Outcome::kValue, -2, nullptr},
      {"r8 2.6", Make(VT_R8, 2.6), Outcome::kValue, 3, nullptr},
      {"r4 1.5", Make(VT_R4, 1.5f), Outcome::kValue, 2, nullptr},
      {"date 1.5", Make(VT_DATE, 1.5), Outcome::kValue, 2, nullptr},
      {"r8 rounds into range", Make(VT_R8, 2147483647.4), Outcome::kValue, 2147483647, nullptr},
      {"r8 tie rounds out of range", Make(VT_R8, 2147483647.5), Outcome::kOverflow, 0, "Double"},
      {"r8 negative tie stays in range", Make(VT_R8, -2147483648.5), Outcome::kValue, INT32_MIN, nullptr},
      {"r8 huge", Make(VT_R8, 1e300), Outcome::kOverflow, 0, "Double"},
      {"r8 nan", Make(VT_R8, nan), Outcome::kOverflow, 0, "Double"},
      {"r4 too big", Make(VT_R4, 3e9f), Outcome::kOverflow, 0, "Single"},
      {"cy 2.5", Make<int64_t>(VT_CY, 25000), Outcome::kValue, 2, nullptr},
      {"cy 3.5", Make<int64_t>(VT_CY, 35000), Outcome::kValue, 4, nullptr},
      {"cy -2.5", Make<int64_t>(VT_CY, -25000), Outcome::kValue, -2, nullptr},
      {"cy -3.5", Make<int64_t>(VT_CY, -35000), Outcome::kValue, -4, nullptr},
      {"cy 1.5001", Make<int64_t>(VT_CY, 15001), Outcome::kValue, 2, nullptr},
      {"cy 1.2345", Make<int64_t>(VT_CY, 12345), Outcome::kValue, 1, nullptr},
      {"cy too big", Make<int64_t>(VT_CY, 21474836480000), Outcome::kOverflow, 0, "Currency"},
      {"bool true", Variant::FromBool(true), Outcome::kValue, -1, nullptr},
      {"bool false", Variant::FromBool(false), Outcome::kValue, 0, nullptr},
      {"text", Variant::FromUtf16(u"123"), Outcome::kValue, 123, nullptr},
      {"text signed, spaced", Variant::FromUtf16(u"  -42 "), Outcome::kValue, -42, nullptr},
      {"text plus", Variant::FromUtf16(u"+7"), Outcome::kValue, 7, nullptr},
      {"text minimum", Variant::FromUtf16(u"-2147483648"), Outcome::kValue, INT32_MIN, nullptr},
      {"text too big", Variant::FromUtf16(u"2147483648"), Outcome::kOverflow, 0, "OleStr"},
      {"text far too big", Variant::FromUtf16(u"99999999999999999999999"), Outcome::kOverflow, 0, "OleStr"},
      {"text word", Variant::FromUtf16(u"abc"), Outcome::kCast, 0, "OleStr"},
      {"text empty", Variant::FromUtf16(u""), Outcome::kCast, 0, "OleStr"},
      {"text sign only", Variant::FromUtf16(u"-"), Outcome::kCast, 0, "OleStr"},
      {"text fraction", Variant::FromUtf16(u"1.5"), Outcome::kCast, 0, "OleStr"},
      {"text inner space", Variant::FromUtf16(u"1 2"), Outcome::kCast, 0, "OleStr"},
      {"text with NUL", Variant::FromUtf16(std::u16string(u"1\0", 2)), Outcome::kCast, 0, "OleStr"},
      {"dispatch", Variant::FromDispatch(MakeRef<FakeDispatch>()), Outcome::kCast, 0, "Dispatch"},
      {"unknown", Variant::FromUnknown(MakeRef<FakeUnknown>()), Outcome::kCast, 0, "Unknown"},
      {"error code", Make<int32_t>(VT_ERROR, 5), Outcome::kCast, 0, "Error"},
      {"decimal", Make<int32_t>(VT_DECIMAL, 0), Outcome::kCast, 0, "Decimal"},
      {"array", ByteArray({1}), Outcome::kCast, 0, "Array Byte"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cast and overflow errors are told apart by type as well as by text: "abc" is no number at
    // all, while "2147483648" is one that does not fit.
    switch (c.outcome) {
      case Outcome::kValue:
        EXPECT_EQ(ToInt32(c.source), c.value);
        break;
      case Outcome::kCast:
        ExpectFailure<EVariantTypeCastError>([&] { ToInt32(c.source); }, CastText(c.source_name, "Integer"));
        break;
      case Outcome::kOverflow:
        ExpectFailure<EVariantOverflowError>([&] { ToInt32(c.source); }, OverflowText(c.source_name, "Integer"));
        break;
    }
  }
}

// Anything numeric except zero is true, without rounding first: 0.1 gives true, although as an int
// it would be 0. Text may be a truth word with spaces around it, or a number.
TEST(VariantConversionTest, ToBoolean) {
  struct Case {
    const char* name;
    Variant source;
    Outcome outcome;
    bool value;
    const char* source_name;
  };
  // No case here overflows, since a number of any size has a truth value. 0x80000000 as an
  // unsigned int is simply not zero.
  const Case cases[] = {
      {"empty", Variant(), Outcome::kValue, false, nullptr},
      {"null", Variant::Null(), Outcome::kCast, false, "Null"},
      {"i4 zero", Variant::FromInt32(0), Outcome::kValue, false, nullptr},
      {"i4 five", Variant::FromInt32(5), Outcome::kValue, true, nullptr},
      {"ui4 high bit", Make<uint32_t>(VT_UI4, 0x80000000u), Outcome::kValue, true, nullptr},
      {"r8 zero", Make(VT_R8, 0.0), Outcome::kValue, false, nullptr},
      {"r8 small", Make(VT_R8, 0.1), Outcome::kValue, true, nullptr},
      {"cy one hundredth", Make<int64_t>(VT_CY, 100), Outcome::kValue, true, nullptr},
      {"bool true", Variant::FromBool(true), Outcome::kValue, true, nullptr},
      {"bool false", Variant::FromBool(false), Outcome::kValue, false, nullptr},
      {"text True", Variant::FromUtf16(u"True"), Outcome::kValue, true, nullptr},
      {"text false", Variant::FromUtf16(u" false "), Outcome::kValue, false, nullptr},
      {"text number", Variant::FromUtf16(u"2.5"), Outcome::kValue, true, nullptr},
      {"text zero", Variant::FromUtf16(u"0"), Outcome::kValue, false, nullptr},
      {"text word", Variant::FromUtf16(u"maybe"), Outcome::kCast, false, "OleStr"},
      {"dispatch", Variant::FromDispatch(MakeRef<FakeDispatch>()), Outcome::kCast, false, "Dispatch"},
      {"array", ByteArray({1}), Outcome::kCast, false, "Array Byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Anything but kValue is expected to be a cast error.
    if (c.outcome == Outcome::kValue) {
      EXPECT_EQ(ToBoolean(c.source), c.value);
    } else {
      ExpectFailure<EVariantTypeCastError>([&] { ToBoolean(c.source); }, CastText(c.source_name, "Boolean"));
    }
  }
}

TEST(VariantConversionTest, ToUtf16Text) {
  struct Case {
    const char* name;
    Variant source;
    std::u16string text;  // empty with a source_name: the conversion fails
    const char* source_name;
  };
  // Real numbers print in the shortest form that reads back as the same value, so a float 0.1
  // gives "0.1". For dates before the epoch the fraction still counts forward within the day:
  // -1.25 is one day back, 1899-12-29, plus a quarter of a day, 06:00. The time is left out when
  // it is midnight.
  const Case cases[] = {
      {"empty", Variant(), u"", nullptr},
      {"null", Variant::Null(), u"", "Null"},
      {"i4 negative", Variant::FromInt32(-12), u"-12", nullptr},
      {"i4 min", Variant::FromInt32(INT32_MIN), u"-2147483648", nullptr},
      {"i1", Make<int8_t>(VT_I1, -128), u"-128", nullptr},
      {"ui1", Make<uint8_t>(VT_UI1, 200), u"200", nullptr},
      {"ui4 max", Make<uint32_t>(VT_UI4, 4294967295u), u"4294967295", nullptr},
      {"r8", Make(VT_R8, 2.5), u"2.5", nullptr},
      {"r8 shortest", Make(VT_R8, 0.1), u"0.1", nullptr},
      {"r4 shortest", Make(VT_R4, 0.1f), u"0.1", nullptr},
      {"cy fraction", Make<int64_t>(VT_CY, 12345), u"1.2345", nullptr},
      {"cy whole", Make<int64_t>(VT_CY, 10000), u"1", nullptr},
      {"cy negative half", Make<int64_t>(VT_CY, -5000), u"-0.5", nullptr},
      {"cy minimum", Make<int64_t>(VT_CY, INT64_MIN), u"-922337203685477.5808", nullptr},
      {"bool true", Variant::FromBool(true), u"True", nullptr},
      {"bool false", Variant::FromBool(false), u"False", nullptr},
      {"date epoch", Make(VT_DATE, 0.0), u"1899-12-30", nullptr},
      {"date with time", Make(VT_DATE, 1.5), u"1899-12-31 12:00:00", nullptr},
      {"date before epoch", Make(VT_DATE, -1.25), u"1899-12-29 06:00:00", nullptr},
      {"date modern", Make(VT_DATE, 45000.0), u"2023-03-15", nullptr},
      {"text with NUL", Variant::FromUtf16(std::u16string(u"a\0b", 3)), std::u16string(u"a\0b", 3), nullptr},
      {"dispatch", Variant::FromDispatch(MakeRef<FakeDispatch>()), u"", "Dispatch"},
      {"error code", Make<int32_t>(VT_ERROR, 1), u"", "Error"},
      {"array", ByteArray({1}), u"", "Array Byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name decides and not the text, because an empty text is also a proper result: an empty
    // Variant converts to "" while a Null fails.
    if (!c.source_name) {
      EXPECT_EQ(ToUtf16Text(c.source), c.text);
    } else {
      ExpectFailure<EVariantTypeCastError>([&] { ToUtf16Text(c.source); }, CastText(c.source_name, "OleStr"));
      // The local form fails for the same sources but names its target "String" in place of
      // "OleStr".
      ExpectFailure<EVariantTypeCastError>([&] { ToLocalText(c.source); }, CastText(c.source_name, "String"));
    }
  }
}

TEST(VariantConversionTest, LocalTextGoesThroughTheLocaleCharset) {
  // This test has no fixture to set the locale, so it does so itself and goes back to "C" in its
  // last line. Other tests in the same process would otherwise run under UTF-8.
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  // The bytes become UTF-16 as the Variant is made, which is why its type is VT_BSTR and the two
  // bytes of the accented letter are one unit in it.
  Variant value = Variant::FromLocal("h\xC3\xA9");
  EXPECT_EQ(value.Type(), VT_BSTR);
  EXPECT_EQ(value.Text(), u"h\u00E9");
  EXPECT_EQ(ToLocalText(value), "h\xC3\xA9");
  EXPECT_EQ(ToLocalText(Variant::FromInt32(-3)), "-3");
  std::setlocale(LC_ALL, "C");
}

TEST(VariantConversionTest, ToDispatch) {
  RefPtr<FakeDispatch> object = MakeRef<FakeDispatch>();
  Variant value = Variant::FromDispatch(object);
  // Only the difference to this count is checked, since `object` and `value` already hold
  // references of their own.
  int before = object->RefCount();
  {
    // The returned pointer holds one reference more, and the end of the block must give it back. A
    // conversion that handed out the bare pointer would show the same count inside and outside.
    RefPtr<IDispatch> got = ToDispatch(value);
    EXPECT_EQ(got.get(), object.get());
    EXPECT_EQ(object->RefCount(), before + 1);
  }
  EXPECT_EQ(object->RefCount(), before);
  // An empty Variant converts to no object, without an error. Null is not treated that way and
  // stands among the failing cases below.
  EXPECT_FALSE(ToDispatch(Variant()));

  struct Case {
    Variant source;
    const char* source_name;
  };
  const Case failing[] = {
      {Variant::Null(), "Null"},
      {Variant::FromInt32(1), "Integer"},
      {Variant::FromUtf16(u"x"), "OleStr"},
      {Variant::FromUnknown(MakeRef<FakeUnknown>()), "Unknown"},
      {ByteArray({}), "Array Byte"},
  };
  for (const Case& c : failing) {
    ExpectFailure<EVariantTypeCastError>([&] { ToDispatch(c.source); }, CastText(c.source_name, "Dispatch"));
  }
}

// References are followed to the end before the conversion starts, here through two Variants down
// to the int 9. A failure then names the type at the end and not the reference, as in "OleStr"
// below.
TEST(VariantConversionTest, ByRefSourcesConvertAsWhatTheyReferTo) {
  int32_t number = 41;
  std::u16string text = u"17";
  Variant inner = Variant::FromInt32(9);
  Variant to_inner = Variant::ByRef(VT_VARIANT, &inner);
  Variant chain = Variant::ByRef(VT_VARIANT, &to_inner);

  EXPECT_EQ(ToInt32(Variant::ByRef(VT_I4, &number)), 41);
  EXPECT_EQ(ToInt32(Variant::ByRef(VT_BSTR, &text)), 17);
  EXPECT_EQ(ToInt32(chain), 9);
  EXPECT_EQ(ToUtf16Text(chain), u"9");
  number = 42;  // the value is read at conversion time, not copied earlier
  EXPECT_EQ(ToInt32(Variant::ByRef(VT_I4, &number)), 42);

  std::u16string word = u"x";
  ExpectFailure<EVariantTypeCastError>([&] { ToInt32(Variant::ByRef(VT_BSTR, &word)); }, CastText("OleStr", "Integer"));
}

TEST(VariantConversionTest, LoopedOrEmptyReferencesFailInsteadOfHanging) {
  // `a` has to exist before `b` can point at it, and is then assigned so that it points back.
  // Following the chain goes from a to b to a without end.
  Variant a;
  Variant b = Variant::ByRef(VT_VARIANT, &a);
  a = Variant::ByRef(VT_VARIANT, &b);
  // No final type is ever reached, so the message names "Variant" as the source. For the null
  // address below the type is known, and the message reads from "Integer" into "Integer".
  ExpectFailure<EVariantTypeCastError>([&] { ToInt32(a); }, CastText("Variant", "Integer"));
  ExpectFailure<EVariantTypeCastError>([&] { ToInt32(Variant::ByRef(VT_I4, nullptr)); },
                                       CastText("Integer", "Integer"));
}

// ---- ownership ----

TEST(VariantOwnershipTest, ClearingByRefLeavesTheReferencedStorageAlone) {
  // A by-reference Variant does not own what it points at. Clearing, copying or destroying it must
  // leave the int and the text as they were.
  int32_t number = 1234;
  Variant value = Variant::ByRef(VT_I4, &number);
  ClearValue(value);
  EXPECT_EQ(value.Type(), VT_EMPTY);
  EXPECT_EQ(number, 1234);

  Variant target = Variant::FromUtf16(u"kept");
  Variant ref = Variant::ByRef(VT_VARIANT, &target);
  {
    // The copy and its destruction are the point.
    Variant copy = ref;  // NOLINT(performance-unnecessary-copy-initialization)
  }
  // By now a copy of this reference has been destroyed as well, so the check of the text below
  // covers both ways of ending a reference.
  ClearValue(ref);
  EXPECT_EQ(target.Text(), u"kept");
}

TEST(VariantOwnershipTest, CopiedArrayIsIndependent) {
  Variant first = ByteArray({1, 2, 3});
  // Starts as an empty Variant, so CopyValue has to set type and contents. The store of 99 below
  // then shows whether the copy has elements of its own.
  Variant second;
  CopyValue(second, first);
  const int32_t index = 1;
  PutElement(second, std::span(&index, 1), Variant::FromInt32(99));
  EXPECT_EQ(ToInt32(GetElement(first, std::span(&index, 1))), 2);
  EXPECT_EQ(ToInt32(GetElement(second, std::span(&index, 1))), 99);

  // Writing through a lock on the original must not show in the copy either.
  Variant third = first;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
  // A lock hands out a raw pointer, so later writes pass by any check in PutElement. The original
  // must therefore have storage of its own by the time LockArray returns.
  static_cast<uint8_t*>(LockArray(first))[0] = 77;
  UnlockArray(first);
  const int32_t zero = 0;
  EXPECT_EQ(ToInt32(GetElement(third, std::span(&zero, 1))), 1);
  EXPECT_EQ(ToInt32(GetElement(first, std::span(&zero, 1))), 77);
}

TEST(VariantOwnershipTest, ObjectReferencesAreCounted) {
  RefPtr<FakeDispatch> object = MakeRef<FakeDispatch>();
  // Counts are compared with this starting value: one more for `value`, another for its copy. The
  // move adds none, as it hands the copy's reference over, and the end of the block takes away
  // exactly one.
  const int alone = object->RefCount();
  Variant value = Variant::FromDispatch(object);
  EXPECT_EQ(object->RefCount(), alone + 1);
  {
    Variant copy = value;
    EXPECT_EQ(object->RefCount(), alone + 2);
    Variant moved = std::move(copy);
    EXPECT_EQ(copy.Type(), VT_EMPTY);  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_EQ(object->RefCount(), alone + 2);
  }
  EXPECT_EQ(object->RefCount(), alone + 1);
  value = Variant::FromInt32(1);  // assigning releases what was held
  EXPECT_EQ(object->RefCount(), alone);
}

TEST(VariantOwnershipTest, MoveLeavesSourceEmptyAndCopyOfTextIsIndependent) {
  Variant text = Variant::FromUtf16(u"abc");
  Variant copy = text;
  // Text() gives access to the stored string itself, so this write changes the copy in place. If
  // both shared one string, the "a" of the original would change too.
  copy.Text()[0] = u'x';
  EXPECT_EQ(text.Text(), u"abc");

  Variant moved(std::move(text));
  // The moved-from state is specified.
  EXPECT_EQ(text.Type(), VT_EMPTY);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(IsClearValue(text));
  EXPECT_EQ(moved.Text(), u"abc");

  // The target already holds a value, so this covers move assignment, which has to replace the old
  // contents, while the lines above cover move construction.
  Variant target = Variant::FromInt32(1);
  target = std::move(moved);
  EXPECT_EQ(moved.Type(), VT_EMPTY);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.Text(), u"abc");
}

TEST(VariantOwnershipTest, AssigningAValueFromInsideItselfIsSafe) {
  // The source lives inside the array the destination is about to release.
  ArrayBound bound{0, 0};
  Variant outer = MakeArray(std::span(&bound, 1), VT_VARIANT);
  const int32_t zero = 0;
  PutElement(outer, std::span(&zero, 1), Variant::FromUtf16(u"inner"));
  Variant* elements = static_cast<Variant*>(LockArray(outer));
  // The reference stays usable after the unlock, because `outer` still owns the array and nothing
  // has resized it.
  const Variant& inside = elements[0];
  UnlockArray(outer);
  // The destination has to take over a copy of the source before it lets go of its array.
  // Releasing first would destroy the text that is about to be copied.
  outer = inside;
  EXPECT_EQ(outer.Type(), VT_BSTR);
  EXPECT_EQ(outer.Text(), u"inner");

  Variant self = Variant::FromUtf16(u"same");
  Variant& alias = self;
  // Goes through a reference so that the self-assignment is not plain to see for the compiler,
  // which could warn about it. Releasing the old text before the copy would lose it here too.
  self = alias;
  EXPECT_EQ(self.Text(), u"same");
}

TEST(VariantOwnershipTest, ValueStoragePointsAtTheOwnPayload) {
  Variant number = Variant::FromInt32(5);
  // ValueStorage gives the address of the payload inside `number`, so the reference reaches the
  // value where it lies, and the 6 written through it shows up in the Variant.
  Variant ref = Variant::ByRef(VT_I4, number.ValueStorage());
  *static_cast<int32_t*>(ref.Reference()) = 6;
  EXPECT_EQ(ToInt32(number), 6);

  Variant text = Variant::FromUtf16(u"t");
  EXPECT_EQ(text.ValueStorage(), &text.Text());
  Variant array = ByteArray({1});
  EXPECT_EQ(array.ValueStorage(), array.Array());
  EXPECT_EQ(Variant().ValueStorage(), nullptr);
  EXPECT_EQ(Variant::Null().ValueStorage(), nullptr);
  // For a by-reference Variant it gives the address referred to, not the place where that address
  // is kept. Empty and Null have no value and give a null pointer.
  EXPECT_EQ(ref.ValueStorage(), number.Payload());
}

// "Clear" means empty or an object reference that holds no object, also when seen through a
// by-reference Variant. Null and the number 0 are values and do not count, and an array does not
// count even if all its elements are null objects.
TEST(VariantOwnershipTest, IsClearValue) {
  Variant empty;
  RefPtr<IUnknown> no_object;
  RefPtr<IUnknown> object(MakeRef<FakeDispatch>());
  ArrayBound one{0, 0};
  const struct {
    const char* name;
    Variant value;
    bool clear;
  } cases[] = {
      {"empty", Variant(), true},
      {"null dispatch", Variant::FromDispatch(nullptr), true},
      {"null unknown", Variant::FromUnknown(nullptr), true},
      {"dispatch", Variant::FromDispatch(MakeRef<FakeDispatch>()), false},
      {"zero", Variant::FromInt32(0), false},
      {"null", Variant::Null(), false},
      {"reference to empty", Variant::ByRef(VT_VARIANT, &empty), true},
      {"by-reference empty", Variant::ByRef(VT_EMPTY, nullptr), true},
      {"reference to no object", Variant::ByRef(VT_DISPATCH, &no_object), true},
      {"object reference without an address", Variant::ByRef(VT_UNKNOWN, nullptr), true},
      {"reference to an object", Variant::ByRef(VT_UNKNOWN, &object), false},
      {"array of objects", MakeArray(std::span(&one, 1), VT_DISPATCH), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsClearValue(c.value), c.clear) << c.name;
  }
}

// ---- arrays ----

TEST(VariantArrayTest, MakeArrayShapes) {
  // The bounds 0..-1 describe zero elements. The array still has one dimension, and its bounds can
  // be queried.
  ArrayBound empty{0, -1};
  Variant none = MakeArray(std::span(&empty, 1), VT_UI1);
  EXPECT_EQ(none.Type(), VT_ARRAY | VT_UI1);
  EXPECT_EQ(DimensionCount(none), 1);
  EXPECT_EQ(LowBound(none, 1), 0);
  EXPECT_EQ(HighBound(none, 1), -1);

  std::vector<ArrayBound> bounds(64, ArrayBound{0, 0});
  // 64 dimensions are the most an array may have. All but the last have a single element, so the
  // whole array holds just two, at the last index -1 and 0.
  bounds[63] = ArrayBound{-1, 0};
  Variant deep = MakeArray(bounds, VT_I4);
  EXPECT_EQ(DimensionCount(deep), 64);
  std::vector<int32_t> index(64, 0);
  index[63] = -1;
  PutElement(deep, index, Variant::FromInt32(3));
  index[63] = 0;
  PutElement(deep, index, Variant::FromInt32(4));
  // Both elements are read after both are written. If the last dimension played no part in the
  // position, they would share a place and the first read back would be 4 instead of 3.
  EXPECT_EQ(ToInt32(GetElement(deep, index)), 4);
  index[63] = -1;
  EXPECT_EQ(ToInt32(GetElement(deep, index)), 3);
}

TEST(VariantArrayTest, MakeArrayRejectsWhatCannotBeMade) {
  ArrayBound one{0, 1};
  const struct {
    const char* name;
    std::vector<ArrayBound> bounds;
    VarType base;
  } cases[] = {
      {"no dimensions", {}, VT_I4},
      {"65 dimensions", std::vector<ArrayBound>(65, one), VT_I4},
      {"base empty", {one}, VT_EMPTY},
      {"base null", {one}, VT_NULL},
      {"base decimal", {one}, VT_DECIMAL},
      {"base 15", {one}, 15},
      {"base int64", {one}, VT_I8},
      {"base with array bit", {one}, VT_ARRAY | VT_I4},
      {"negative count", {{5, 3}}, VT_I4},
      {"storage above 2 GB", {{0, INT32_MAX}}, VT_I4},
      {"huge variant count", {{0, INT32_MAX}}, VT_VARIANT},
      {"product overflows", std::vector<ArrayBound>(8, ArrayBound{INT32_MIN, INT32_MAX - 1}), VT_UI1},
      {"full range bounds", {{INT32_MIN, INT32_MAX}}, VT_UI1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The requested sizes run to many gigabytes, so they have to be refused by the calculation and
    // must not depend on an allocation failing.
    ExpectFailure<EVariantArrayCreateError>([&] { MakeArray(c.bounds, c.base); }, kCreateError);
  }
  // Every base that can make an array does.
  for (VarType base : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 18, 19}) {
    // Two elements are asked for, so the element size of each base is used as well, and the type
    // must come back with the array bit added.
    EXPECT_EQ(MakeArray(std::span(&one, 1), base).Type(), VT_ARRAY | base) << base;
  }
}

TEST(VariantArrayTest, BoundsAndDimensionQueries) {
  // Six elements from -3 to 2 and a single one at 10. The second dimension has equal bounds, and
  // neither starts at 0, so low bounds taken for zero would show.
  ArrayBound bounds[] = {{-3, 2}, {10, 10}};
  Variant array = MakeArray(bounds, VT_I2);
  // The same array seen in two more ways: through a Variant that refers to it, and by reference to
  // its storage. All three must answer alike.
  Variant ref = Variant::ByRef(VT_VARIANT, &array);
  Variant array_ref = Variant::ByRef(VT_ARRAY | VT_I2, array.Array());
  for (const Variant* v : {&array, &ref, &array_ref}) {
    EXPECT_TRUE(IsArrayValue(*v));
    EXPECT_EQ(DimensionCount(*v), 2);
    EXPECT_EQ(LowBound(*v, 1), -3);
    EXPECT_EQ(HighBound(*v, 1), 2);
    EXPECT_EQ(LowBound(*v, 2), 10);
    EXPECT_EQ(HighBound(*v, 2), 10);
    // Dimensions are numbered from 1, so 0 is as wrong as 3 for this array of two.
    for (int dimension : {0, 3, -1}) {
      ExpectFailure<EVariantBadIndexError>([&] { LowBound(*v, dimension); }, kBadIndex);
      ExpectFailure<EVariantBadIndexError>([&] { HighBound(*v, dimension); }, kBadIndex);
    }
  }

  Variant empty;
  Variant number = Variant::FromInt32(1);
  // A value that is no array has a dimension count of 0 without an error, so this query can be
  // asked of anything. The other functions refuse it with "Invalid argument", not with the index
  // error.
  for (const Variant* v : {&empty, &number}) {
    EXPECT_FALSE(IsArrayValue(*v));
    EXPECT_EQ(DimensionCount(*v), 0);
    ExpectFailure<EVariantInvalidArgError>([&] { LowBound(*v, 1); }, kInvalidArg);
    ExpectFailure<EVariantInvalidArgError>([&] { HighBound(*v, 1); }, kInvalidArg);
    ExpectFailure<EVariantInvalidArgError>([&] { LockArray(*v); }, kInvalidArg);
    ExpectFailure<EVariantInvalidArgError>([&] { UnlockArray(*v); }, kInvalidArg);
    const int32_t index = 0;
    ExpectFailure<EVariantInvalidArgError>([&] { GetElement(*v, std::span(&index, 1)); }, kInvalidArg);
    // A copy is needed because these two functions change their argument, and the loop sees its
    // values as const.
    Variant target = *v;
    ExpectFailure<EVariantInvalidArgError>([&] { PutElement(target, std::span(&index, 1), number); }, kInvalidArg);
    ExpectFailure<EVariantInvalidArgError>([&] { ResizeArray(target, 3); }, kInvalidArg);
  }
}

// Locks are counted. The second lock gives the same address, each lock needs its own unlock, and
// one unlock too many is an error.
TEST(VariantArrayTest, LockingAndUnlocking) {
  Variant array = ByteArray({5, 6});
  uint8_t* bytes = static_cast<uint8_t*>(LockArray(array));
  uint8_t* again = static_cast<uint8_t*>(LockArray(array));
  EXPECT_EQ(bytes, again);
  EXPECT_EQ(bytes[1], 6);
  bytes[1] = 60;
  UnlockArray(array);
  UnlockArray(array);
  ExpectFailure<EVariantUnexpectedError>([&] { UnlockArray(array); }, "Unexpected variant error");
  const int32_t one = 1;
  EXPECT_EQ(ToInt32(GetElement(array, std::span(&one, 1))), 60);
}

TEST(VariantArrayTest, ElementsRoundTripForEveryBase) {
  RefPtr<FakeDispatch> object = MakeRef<FakeDispatch>();
  // `item` goes in and may be of another type than the base. `fresh` is what an element holds that
  // was never written: zero, an empty text, no object or an empty Variant.
  const struct {
    VarType base;
    Variant item;
    Variant fresh;  // what a new element holds
  } cases[] = {
      {VT_I2, Variant::FromInt32(-300), Make<int16_t>(VT_I2, 0)},
      {VT_I4, Variant::FromInt32(INT32_MIN), Variant::FromInt32(0)},
      {VT_R4, Make(VT_R4, 1.25f), Make(VT_R4, 0.0f)},
      {VT_R8, Make(VT_R8, -0.5), Make(VT_R8, 0.0)},
      {VT_CY, Make<int64_t>(VT_CY, 123456789012345), Make<int64_t>(VT_CY, 0)},
      {VT_DATE, Make(VT_DATE, 45000.25), Make(VT_DATE, 0.0)},
      {VT_BSTR, Variant::FromUtf16(u"text"), Variant::FromUtf16(u"")},
      {VT_DISPATCH, Variant::FromDispatch(object), Variant::FromDispatch(nullptr)},
      {VT_ERROR, Make<int32_t>(VT_ERROR, DISP_E_EXCEPTION), Make<int32_t>(VT_ERROR, 0)},
      {VT_BOOL, Variant::FromBool(true), Variant::FromBool(false)},
      {VT_VARIANT, Variant::FromUtf16(u"whole"), Variant()},
      {VT_UNKNOWN, Variant::FromUnknown(object), Variant::FromUnknown(nullptr)},
      {VT_I1, Make<int8_t>(VT_I1, -7), Make<int8_t>(VT_I1, 0)},
      {VT_UI1, Variant::FromInt32(255), Make<uint8_t>(VT_UI1, 0)},
      {VT_UI2, Variant::FromInt32(65535), Make<uint16_t>(VT_UI2, 0)},
      {VT_UI4, Make<uint32_t>(VT_UI4, 4000000000u), Make<uint32_t>(VT_UI4, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TypeName(c.base));
    // Two elements from index 1. Only the second is written, so the first shows the initial state
    // and also that the store did not touch its neighbour.
    ArrayBound bound{1, 2};
    Variant array = MakeArray(std::span(&bound, 1), c.base);
    const int32_t first = 1;
    const int32_t second = 2;
    PutElement(array, std::span(&second, 1), c.item);
    Variant fresh = GetElement(array, std::span(&first, 1));
    Variant got = GetElement(array, std::span(&second, 1));
    EXPECT_EQ(fresh.Type(), c.fresh.Type());
    // An element comes back with the type of the array, so an int put into a byte array is a byte
    // afterwards. In a VT_VARIANT array it keeps the type it was stored with.
    EXPECT_EQ(got.Type(), c.base == VT_VARIANT ? c.item.Type() : c.base);
    int width = PayloadWidth(c.base);
    // A width of 0 marks texts and objects, whose contents are no flat bytes. They are compared in
    // their own way further down.
    if (c.base != VT_VARIANT && width > 0) {
      EXPECT_EQ(std::memcmp(fresh.Payload(), c.fresh.Payload(), static_cast<size_t>(width)), 0);
      // The stored bytes must equal those of an explicit conversion to the base type, so
      // PutElement and ChangeType cannot drift apart.
      Variant expected = ChangeType(c.item, c.base);
      EXPECT_EQ(std::memcmp(got.Payload(), expected.Payload(), static_cast<size_t>(width)), 0);
    }
    // Texts and objects, where the kind holds one.
    auto holds_object = [](const Variant& v) { return v.Type() == VT_DISPATCH || v.Type() == VT_UNKNOWN; };
    if (fresh.Type() == VT_BSTR && c.fresh.Type() == VT_BSTR) {
      EXPECT_EQ(fresh.Text(), c.fresh.Text());
    }
    if (got.Type() == VT_BSTR && c.item.Type() == VT_BSTR) {
      EXPECT_EQ(got.Text(), c.item.Text());
    }
    if (holds_object(fresh)) {
      EXPECT_EQ(fresh.Object().get(), nullptr);
    }
    if (holds_object(got) && holds_object(c.item)) {
      // Compares addresses: the element must be the same object and not merely some object.
      EXPECT_EQ(got.Object().get(), c.item.Object().get());
    }
  }
}

TEST(VariantArrayTest, PutElementConvertsAndRejects) {
  ArrayBound bound{0, 0};
  Variant bytes = MakeArray(std::span(&bound, 1), VT_UI1);
  const int32_t zero = 0;
  auto index = std::span(&zero, 1);

  // Text is converted on its way in, and a by-reference int is followed to its value, so the
  // element never holds the reference itself.
  PutElement(bytes, index, Variant::FromUtf16(u"42"));
  EXPECT_EQ(ToInt32(GetElement(bytes, index)), 42);
  int32_t referenced = 7;
  PutElement(bytes, index, Variant::ByRef(VT_I4, &referenced));
  EXPECT_EQ(ToInt32(GetElement(bytes, index)), 7);

  // 256 and -1 lie just outside 0..255 on either side. Both must fail instead of wrapping round to
  // 0 or 255.
  ExpectFailure<EVariantOverflowError>([&] { PutElement(bytes, index, Variant::FromInt32(256)); },
                                       OverflowText("Integer", "Byte"));
  ExpectFailure<EVariantOverflowError>([&] { PutElement(bytes, index, Variant::FromInt32(-1)); },
                                       OverflowText("Integer", "Byte"));
  ExpectFailure<EVariantTypeCastError>([&] { PutElement(bytes, index, Variant::FromUtf16(u"x")); },
                                       CastText("OleStr", "Byte"));
  // These kinds have no conversion to an element at all. Their message names no types, unlike the
  // one for the text "x" above.
  for (const Variant& item : {Variant(), Variant::Null(), ByteArray({1}), Make<int32_t>(VT_DECIMAL, 0)}) {
    ExpectFailure<EVariantTypeCastError>([&] { PutElement(bytes, index, item); }, "Invalid variant type conversion");
  }
  EXPECT_EQ(ToInt32(GetElement(bytes, index)), 7);  // failed stores change nothing

  // A VT_VARIANT array takes any item whole, arrays and VT_EMPTY included.
  Variant whole = MakeArray(std::span(&bound, 1), VT_VARIANT);
  // Stored whole as one element, so the array in it can be taken out again with its own type and
  // bounds.
  PutElement(whole, index, ByteArray({9, 8}));
  Variant inner = GetElement(whole, index);
  EXPECT_EQ(inner.Type(), VT_ARRAY | VT_UI1);
  EXPECT_EQ(HighBound(inner, 1), 1);
  PutElement(whole, index, Variant());
  EXPECT_EQ(GetElement(whole, index).Type(), VT_EMPTY);
}

TEST(VariantArrayTest, IndexChecks) {
  ArrayBound bounds[] = {{0, 1}, {5, 7}};
  Variant array = MakeArray(bounds, VT_I4);
  // In turn: no index, one too few, one too many, the first above and below its bounds 0..1, and
  // the second below and above 5..7. The last two indices would land inside or next to the storage
  // if only the final offset were checked.
  const std::vector<std::vector<int32_t>> bad = {{}, {0}, {0, 5, 0}, {2, 5}, {-1, 5}, {0, 4}, {1, 8}};
  for (const auto& index : bad) {
    ExpectFailure<EVariantBadIndexError>([&] { GetElement(array, index); }, kBadIndex);
    ExpectFailure<EVariantBadIndexError>([&] { PutElement(array, index, Variant::FromInt32(1)); }, kBadIndex);
  }
  // Between 5 and 4 there is no valid index, so even the low bound itself is refused.
  ArrayBound empty{5, 4};
  Variant none = MakeArray(std::span(&empty, 1), VT_BSTR);
  const int32_t five = 5;
  ExpectFailure<EVariantBadIndexError>([&] { GetElement(none, std::span(&five, 1)); }, kBadIndex);
}

TEST(VariantArrayTest, DimensionOneVariesFastestInStorage) {
  ArrayBound bounds[] = {{0, 1}, {0, 2}};
  Variant array = MakeArray(bounds, VT_I4);
  for (int32_t i = 0; i <= 1; ++i) {
    for (int32_t j = 0; j <= 2; ++j) {
      // The element at {i, j} lies at position i + 2 * j, since the first dimension has two
      // elements. The value 11 at {1, 1} is thus found at position 3.
      int32_t index[] = {i, j};
      PutElement(array, index, Variant::FromInt32(10 * i + j));
    }
  }
  const int32_t* storage = static_cast<const int32_t*>(LockArray(array));
  const int32_t expected[] = {0, 10, 1, 11, 2, 12};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(storage[k], expected[k]) << k;
  UnlockArray(array);
}

TEST(VariantArrayTest, Resize) {
  Variant array = ByteArray({1, 2, 3});
  // The second argument is the new high bound and not a count: 4 with a low bound of 0 makes five
  // elements, where the three old ones stay and the two new ones are zero.
  ResizeArray(array, 4);
  EXPECT_EQ(LowBound(array, 1), 0);
  EXPECT_EQ(HighBound(array, 1), 4);
  const uint8_t* bytes = static_cast<const uint8_t*>(LockArray(array));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), (std::vector<uint8_t>{1, 2, 3, 0, 0}));
  // While a lock is held the size must not change, because the caller still has a pointer into the
  // storage.
  ExpectFailure<EVariantArrayCreateError>([&] { ResizeArray(array, 10); }, kCreateError);  // locked
  UnlockArray(array);
  ResizeArray(array, 0);
  EXPECT_EQ(HighBound(array, 1), 0);
  // A high bound of -1 empties the array and is allowed. One less would mean a negative count, and
  // INT32_MAX would need 2^31 bytes, so both are refused.
  ResizeArray(array, -1);
  EXPECT_EQ(HighBound(array, 1), -1);
  ExpectFailure<EVariantArrayCreateError>([&] { ResizeArray(array, -2); }, kCreateError);
  ExpectFailure<EVariantArrayCreateError>([&] { ResizeArray(array, INT32_MAX); }, kCreateError);

  // A resized copy leaves the original alone; new text elements are empty texts.
  ArrayBound bound{1, 1};
  Variant texts = MakeArray(std::span(&bound, 1), VT_BSTR);
  const int32_t one = 1;
  PutElement(texts, std::span(&one, 1), Variant::FromUtf16(u"a"));
  // The copy is made before the resize, so the original must keep its high bound of 1 even if the
  // two had shared storage up to then.
  Variant grown = texts;
  ResizeArray(grown, 3);
  EXPECT_EQ(HighBound(texts, 1), 1);
  const int32_t three = 3;
  Variant added = GetElement(grown, std::span(&three, 1));
  EXPECT_EQ(added.Type(), VT_BSTR);
  EXPECT_EQ(added.Text(), u"");
  EXPECT_EQ(GetElement(grown, std::span(&one, 1)).Text(), u"a");

  // The new high bound says nothing about a second dimension, and arrays with more than one are
  // refused here.
  ArrayBound two_dims[] = {{0, 1}, {0, 1}};
  Variant square = MakeArray(two_dims, VT_I4);
  ExpectFailure<EVariantArrayCreateError>([&] { ResizeArray(square, 5); }, kCreateError);
}

TEST(VariantTest, MakersAndPayloadWidths) {
  EXPECT_EQ(Variant::FromInt32(-5).Type(), VT_I4);
  EXPECT_EQ(Variant::FromInt32(-5).AsInt32(), -5);
  Variant yes = Variant::FromBool(true);
  EXPECT_EQ(yes.Type(), VT_BOOL);
  // True is stored as a 16-bit value with all bits set, which is why it converts to the int -1 in
  // the table above.
  EXPECT_EQ(*static_cast<const uint16_t*>(yes.Payload()), 0xFFFF);
  EXPECT_EQ(*static_cast<const uint16_t*>(Variant::FromBool(false).Payload()), 0);
  EXPECT_EQ(Variant::Null().Type(), VT_NULL);
  EXPECT_EQ(Variant::ByRef(VT_I4, nullptr).Type(), VT_BYREF | VT_I4);

  // Indexed by type code. A 0 stands for a kind without a fixed-width payload, such as text,
  // objects and the decimal type.
  const int widths[] = {0, 0, 2, 4, 4, 8, 8, 8, 0, 0, 4, 2, 0, 0, 0, 0, 1, 1, 2, 4};
  for (uint32_t code = 0; code < 20; ++code) EXPECT_EQ(PayloadWidth(code), widths[code]) << code;
  // From code 20 on the answer is -1, which is not the same as 0: such a type has no known width.
  // The largest 32-bit code is tried too, so the range check must not let it wrap into the table.
  EXPECT_EQ(PayloadWidth(20), -1);
  EXPECT_EQ(PayloadWidth(0xFFFFFFFFu), -1);
}

}  // namespace
}  // namespace tarnwick
