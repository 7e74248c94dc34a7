/*
 * Checks the bytes that ValueCodec writes for Variant values and what it accepts or refuses on
 * reading. A value starts with a 32-bit little-endian type field. Then comes a fixed-width
 * payload, a counted text, an object number, or an array's shape followed by raw storage or by
 * complete values one after another. The fixture turns a Variant into body bytes and back, and the
 * tests compare these with bytes spelled out through Wire. One interpreter serves a whole test, so
 * object numbers count up across its Encode calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "protocol/class_catalog.h"
#include "protocol/data_block_interpreter.h"
#include "protocol/data_dispatch.h"
#include "protocol/exceptions.h"
#include "protocol/safe_array.h"
#include "protocol/value_codec.h"
#include "protocol/variant_array.h"
#include "protocol/variant_conversion.h"
#include "tests/protocol/recording_sender.h"
#include "tests/support/expect_failure.h"

namespace tarnwick {
namespace {

using testing::Bytes;
using testing::FakeDispatch;
using testing::RecordingSender;
using testing::Wire;

// Holds one codec with the interpreter it needs. GoogleTest builds a new fixture for each test, so
// the table of local objects starts out empty every time.
class ValueEncodingTest : public ::testing::Test {
 protected:
  // Writes into a new block on each call, so the result holds this one value and offsets into it
  // start at its type field.
  Bytes Encode(const Variant& value) {
    RefPtr<IDataBlock> block = NewDataBlock();
    codec_.WriteValue(value, *block);
    return testing::BodyOf(*block);
  }

  // Reads one value from the front of a block and ignores whatever is left over. Tests that care
  // about the position after the value build their own block and call the codec twice.
  Variant Decode(const Bytes& bytes, ReadFlags* flags = nullptr) {
    RefPtr<IDataBlock> block = testing::MakeBlock(0xDB00, bytes);
    return codec_.ReadValue(*block, flags);
  }

  RecordingSender sender_;
  // The three members must stay in this order: the interpreter keeps a pointer to the sender and
  // the codec is built on the interpreter, and members are constructed from top to bottom and
  // destroyed in reverse.
  TDataBlockInterpreter interpreter_{&sender_, NoClasses(), ""};
  ValueCodec codec_{interpreter_};
};

// Builds a one-dimensional array of the given base and stores the items from index `low` upwards.
// Three items from 0 give the bounds 0..2. With no items the high bound comes out as low - 1,
// which is the form of an empty array.
Variant Array1(VarType base, int32_t low, const std::vector<Variant>& items) {
  ArrayBound bounds{low, low + static_cast<int32_t>(items.size()) - 1};
  Variant array = MakeArray({&bounds, 1}, base);
  for (int32_t i = 0; i < static_cast<int32_t>(items.size()); ++i) {
    int32_t index = low + i;
    PutElement(array, {&index, 1}, items[static_cast<size_t>(i)]);
  }
  return array;
}

Variant Byte(uint8_t b) { return Variant::FromPayload(VT_UI1, &b); }

// Storage that by-reference cases point at; it outlives every case.
int32_t seven = 7;
Variant five = Variant::FromInt32(5);

// One value and the bytes it must become. `make` is a function, so the Variant is built only when
// its case runs. `decoded_wire` is filled in where reading loses something: a by-reference int
// arrives as a plain int and encodes without the 0x4000 flag.
struct EncodingCase {
  const char* name;
  std::function<Variant()> make;
  Bytes wire;
  Bytes decoded_wire;  // what the decoded value encodes as, when not `wire`
};

TEST_F(ValueEncodingTest, EncodesByteExactAndReadsBack) {
  // 3.25 has an exact binary form, 0x400A000000000000, so its eight bytes can be written down
  // without any rounding.
  double pi = 3.25;
  const EncodingCase cases[] = {
      {"empty", [] { return Variant(); }, Wire().Raw({0, 0, 0, 0}), {}},
      {"null", [] { return Variant::Null(); }, Wire().Raw({1, 0, 0, 0}), {}},
      {"int 5", [] { return Variant::FromInt32(5); }, Wire().Raw({3, 0, 0, 0, 5, 0, 0, 0}), {}},
      {"by-ref int 7", [] { return Variant::ByRef(VT_I4, &seven); }, Wire().Raw({3, 0x40, 0, 0, 7, 0, 0, 0}),
       Wire().Raw({3, 0, 0, 0, 7, 0, 0, 0})},
      {"bool true", [] { return Variant::FromBool(true); }, Wire().Raw({0x0B, 0, 0, 0, 0xFF, 0xFF}), {}},
      {"text abc",
       [] { return Variant::FromUtf16(u"abc"); },
       Wire().Raw({8, 0, 0, 0, 3, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0}),
       {}},
      {"empty text", [] { return Variant::FromUtf16(u""); }, Wire().Raw({8, 0, 0, 0, 0, 0, 0, 0}), {}},
      {"by-ref variant holding int 5", [] { return Variant::ByRef(VT_VARIANT, &five); },
       Wire().Raw({0, 0x40, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0}), Wire().Raw({3, 0, 0, 0, 5, 0, 0, 0})},
      {"byte array 0..2",
       [] {
         return Array1(VT_UI1, 0, {Byte(1), Byte(2), Byte(3)});
       },
       Wire().Raw({0x11, 0x20, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3}),
       {}},
      {"text array 1..2",
       [] {
         // In the expected bytes each text element repeats its own type field 8 before its length,
         // although the array's type field has already named the base. The empty second text still
         // takes eight bytes, type and length.
         return Array1(VT_BSTR, 1, {Variant::FromUtf16(u"x"), Variant::FromUtf16(u"")});
       },
       Wire().Raw({8, 0x20, 0, 0, 1, 0, 0, 0,    1, 0, 0, 0, 2, 0, 0, 0, 8,
                   0, 0,    0, 1, 0, 0, 0, 0x78, 0, 8, 0, 0, 0, 0, 0, 0, 0}),
       {}},
      {"double",
       [&] { return Variant::FromPayload(VT_R8, &pi); },
       Wire().Raw({5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x40}),
       {}},
      {"decimal travels as type field alone",
       [] { return Variant::FromPayload(VT_DECIMAL, nullptr); },
       Wire().Raw({14, 0, 0, 0}),
       {}},
      {"error code",
       [] { return Variant::FromPayload(VT_ERROR, "\x04\x00\x02\x80"); },
       Wire().Raw({10, 0, 0, 0, 4, 0, 2, 0x80}),
       {}},
      // 0x4000 alone would announce a referenced Variant, so a by-reference
      // empty value is sent as a reference to an empty one.
      {"by-ref empty", [] { return Variant::ByRef(VT_EMPTY, nullptr); }, Wire().Raw({0, 0x40, 0, 0, 0, 0, 0, 0}),
       Wire().Raw({0, 0, 0, 0})},
      // A table number would name some other object on the peer's side.
      {"null object reference", [] { return Variant::FromDispatch(nullptr); }, Wire().Raw({0, 0, 0, 0}), {}},
      {"object array with null elements",
       [] { return Array1(VT_DISPATCH, 0, {Variant::FromDispatch(nullptr), Variant::FromDispatch(nullptr)}); },
       Wire().U32(0x2009).I32(1).I32(0).I32(1).I32(0).I32(0),
       {}},
  };
  for (const EncodingCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.make()), c.wire);
    // Decoding starts from the expected bytes, not from what Encode produced, so an error that
    // writer and reader share cannot cancel itself out.
    Variant decoded = Decode(c.wire);
    // Variants are compared by encoding the decoded one again, which covers type, bounds and
    // content in one check.
    EXPECT_EQ(Encode(decoded), c.decoded_wire.empty() ? c.wire : c.decoded_wire);
  }
}

// A decoded value comes out plain, so the flags are the only trace of a reference the sender used.
// In the last case both are set: the outer 0x4000 stands for a Variant reference, and the 0x4003
// inside it for a by-reference int.
TEST_F(ValueEncodingTest, ReadFlagsTellHowTheSenderHeldTheValue) {
  struct {
    const char* name;
    Bytes wire;
    bool by_ref, variant_ref;
  } cases[] = {
      {"plain", Wire().Raw({3, 0, 0, 0, 7, 0, 0, 0}), false, false},
      {"by-ref", Wire().Raw({3, 0x40, 0, 0, 7, 0, 0, 0}), true, false},
      {"variant ref to by-ref", Wire().Raw({0, 0x40, 0, 0, 3, 0x40, 0, 0, 7, 0, 0, 0}), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadFlags flags;
    flags.WasByRef = flags.WasVariantRef = true;  // stale flags must be cleared
    Variant v = Decode(c.wire, &flags);
    EXPECT_EQ(v.Type(), VT_I4);
    EXPECT_EQ(v.AsInt32(), 7);
    EXPECT_EQ(flags.WasByRef, c.by_ref);
    EXPECT_EQ(flags.WasVariantRef, c.variant_ref);
  }
}

// A by-reference text is cut at its first NUL: the five units "ab", NUL, "cd" go out with length
// 2. The same text held by value keeps all five, NUL included.
TEST_F(ValueEncodingTest, ByRefTextStopsAtFirstZeroButPlainTextDoesNot) {
  std::u16string text(u"ab\0cd", 5);
  EXPECT_EQ(Encode(Variant::ByRef(VT_BSTR, &text)), Wire().U32(0x4008).I32(2).Raw({'a', 0, 'b', 0}).bytes);
  EXPECT_EQ(Encode(Variant::FromUtf16(text)), Wire().Text(text).bytes);
}

TEST_F(ValueEncodingTest, BareVariantTypeFieldReadsAsVariantWithoutPayload) {
  // Type field 12 is followed by a complete int value. If the reader took any payload for the 12,
  // the second read below would start in the wrong place and not return 4.
  Bytes wire = Wire().I32(12).Int(4);
  RefPtr<IDataBlock> block = testing::MakeBlock(0xDB00, wire);
  EXPECT_EQ(codec_.ReadValue(*block).Type(), VT_VARIANT);
  EXPECT_EQ(codec_.ReadValue(*block).AsInt32(), 4);  // nothing of it was consumed
}

// An object goes out as type 9 and its index in the interpreter's table of local objects. The
// first gets 0 and the second 1, because both calls use the same interpreter.
TEST_F(ValueEncodingTest, LocalObjectsAreEnteredInTheTable) {
  RefPtr<FakeDispatch> a = FakeDispatch::Make(), b = FakeDispatch::Make();
  EXPECT_EQ(Encode(Variant::FromDispatch(a)), Wire().I32(9).I32(0).bytes);
  EXPECT_EQ(Encode(Variant::FromDispatch(b)), Wire().I32(9).I32(1).bytes);
  int32_t slot = 1;
  // The number on the wire is directly usable as an index into the table, so index 1 must give
  // back the second object.
  EXPECT_EQ(ToDispatch(GetElement(interpreter_.LocalObjects(), {&slot, 1})).get(), b.get());
}

TEST_F(ValueEncodingTest, ArrayOfVariantsCarriesInnerArrayCompletely) {
  Variant inner = Array1(VT_UI1, 0, {Byte(9), Byte(8)});
  Variant outer = Array1(VT_VARIANT, 0, {Variant::FromInt32(42), inner});
  Bytes wire = Encode(outer);
  // Outer type 0x200C, one dimension, bounds 0..1, then the two elements as complete values. The
  // second is an array with its own type 0x2011, shape and byte count 2 before the bytes 9 and 8.
  // The outer array has no byte count, since its elements are not sent raw.
  Bytes expected = Wire().U32(0x200C).I32(1).I32(0).I32(1).Int(42).U32(0x2011).I32(1).I32(0).I32(1).I32(2).Raw({9, 8});
  EXPECT_EQ(wire, expected);
  Variant decoded = Decode(wire);
  int32_t i = 1;
  Variant element = GetElement(decoded, {&i, 1});
  ASSERT_EQ(element.Type(), VT_ARRAY | VT_UI1);
  EXPECT_EQ(Encode(decoded), wire);
}

// The same 2 by 3 shape is sent in two element orders, depending on the base type. A reader that
// used one order for both forms would return the right elements at the wrong indices, and only an
// array with several dimensions shows that.
TEST_F(ValueEncodingTest, ElementFormTurnsLastDimensionFastestRawFormKeepsStorageOrder) {
  ArrayBound bounds[2] = {{0, 1}, {0, 2}};
  Variant texts = MakeArray(bounds, VT_BSTR);
  Variant bytes = MakeArray(bounds, VT_UI1);
  for (int32_t i = 0; i <= 1; ++i) {
    for (int32_t j = 0; j <= 2; ++j) {
      int32_t index[2] = {i, j};
      // Each text spells its own index, "12" for {1, 2}, and each byte is 10 * i + j. The expected
      // sequences below can therefore be read as lists of indices.
      std::u16string name{static_cast<char16_t>(u'0' + i), static_cast<char16_t>(u'0' + j)};
      PutElement(texts, index, Variant::FromUtf16(name));
      PutElement(bytes, index, Byte(static_cast<uint8_t>(10 * i + j)));
    }
  }
  // The shape is the dimension count, then all low bounds, then all high bounds: 2, lows 0 and 0,
  // highs 1 and 2. Bounds sent in pairs would read 0, 1, 0, 2.
  Wire shape = Wire().I32(2).I32(0).I32(0).I32(1).I32(2);
  EXPECT_EQ(Encode(texts), Wire()
                               .U32(0x2008)
                               .Append(shape.bytes)
                               .Text(u"00")
                               .Text(u"01")
                               .Text(u"02")
                               .Text(u"10")
                               .Text(u"11")
                               .Text(u"12")
                               .bytes);
  // Raw bytes lie as stored: dimension 1 varies fastest.
  EXPECT_EQ(Encode(bytes), Wire().U32(0x2011).Append(shape.bytes).I32(6).Raw({0, 10, 1, 11, 2, 12}).bytes);

  // The comparison goes element by element by index, so it also fails if writer and reader agree
  // on an order that does not match the indices.
  Variant decoded = Decode(Encode(texts));
  for (int32_t i = 0; i <= 1; ++i) {
    for (int32_t j = 0; j <= 2; ++j) {
      int32_t index[2] = {i, j};
      EXPECT_EQ(ToUtf16Text(GetElement(decoded, index)), ToUtf16Text(GetElement(texts, index)));
    }
  }
}

TEST_F(ValueEncodingTest, EmptyArrays) {
  // A high bound one below the low bound means no elements, as 4 - 5 + 1 = 0. The bounds
  // themselves still travel and must come back as 5 and 4.
  ArrayBound bounds{5, 4};
  Bytes wire = Encode(MakeArray({&bounds, 1}, VT_UI1));
  EXPECT_EQ(wire, Wire().U32(0x2011).I32(1).I32(5).I32(4).I32(0).bytes);
  Variant decoded = Decode(wire);
  EXPECT_EQ(LowBound(decoded, 1), 5);
  EXPECT_EQ(HighBound(decoded, 1), 4);

  // The element form fetches its first element before looking at bounds.
  try {
    Encode(MakeArray({&bounds, 1}, VT_BSTR));
    FAIL() << "empty text array was written";
  } catch (const ESafeArrayBoundsError& e) {
    EXPECT_STREQ(e.what(), "Variant or safe array index out of bounds");
  }
  try {
    // A complete text follows the bounds, so the read does not fail for lack of data. What fails
    // is storing that text at index 5 of an array without elements.
    Decode(Wire().U32(0x2008).I32(1).I32(5).I32(4).Text(u"x"));
    FAIL() << "an element was stored into an empty array";
  } catch (const ESafeArrayBoundsError& e) {
    EXPECT_STREQ(e.what(), "Variant or safe array index out of bounds");
  }
}

// Error codes have a fixed width of four bytes, yet their arrays are not sent raw. The expected
// bytes hold type field 10 in front of the code 1 and no byte count.
TEST_F(ValueEncodingTest, ErrorArraysUseElementForm) {
  Variant errors = Array1(VT_ERROR, 0, {Variant::FromPayload(VT_ERROR, "\x01\x00\x00\x00")});
  Bytes wire = Encode(errors);
  EXPECT_EQ(wire, Wire().U32(0x200A).I32(1).I32(0).I32(0).I32(10).I32(1).bytes);
  EXPECT_EQ(Encode(Decode(wire)), wire);
}

TEST_F(ValueEncodingTest, ByRefArrayKeepsFlagOnTheWireAndArrivesPlain) {
  Variant array = Array1(VT_UI1, 0, {Byte(7)});
  // The reference points at the storage of `array`, which has to stay alive until the encoding is
  // done.
  Variant by_ref = Variant::ByRef(VT_ARRAY | VT_UI1, array.Array());
  Bytes wire = Encode(by_ref);
  // 0x6011 joins the by-reference flag 0x4000, the array flag 0x2000 and the byte type 0x11. The
  // rest has the same layout as for a plain byte array.
  EXPECT_EQ(wire, Wire().U32(0x6011).I32(1).I32(0).I32(0).I32(1).Raw({7}).bytes);
  ReadFlags flags;
  Variant decoded = Decode(wire, &flags);
  EXPECT_EQ(decoded.Type(), VT_ARRAY | VT_UI1);
  EXPECT_TRUE(flags.WasByRef);
}

TEST_F(ValueEncodingTest, KindsWithoutEncodingCannotBeWritten) {
  RefPtr<IUnknown> object = FakeDispatch::Make();
  // Sets the type word without a value behind it, which gives the writer type codes that the
  // ordinary makers do not offer.
  auto typed = [](VarType type) {
    Variant v;
    v.SetTypeWordOnly(type);
    return v;
  };
  struct {
    const char* name;
    Variant value;
    const char* message;
  } cases[] = {
      {"unknown", Variant::FromUnknown(object), "Unsupported variant type: 000D"},
      {"by-ref dispatch", Variant::ByRef(VT_DISPATCH, &object), "Unsupported variant type: 4009"},
      {"plain variant", typed(VT_VARIANT), "Unsupported variant type: 000C"},
      {"int64 has no width", typed(VT_I8), "Unsupported variant type: 0014"},
      {"code 21", typed(21), "Unsupported variant type: 0015"},
      {"by-ref int without storage", Variant::ByRef(VT_I4, nullptr), "Unsupported variant type: 4003"},
  };
  // The message prints the type word as four hex digits and keeps the by-reference flag, as in
  // 4009. The reading side drops that flag from its message, so the two sides are checked
  // separately.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Encode(c.value);
      ADD_FAILURE() << "written";
    } catch (const EInterpreterError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(ValueEncodingTest, SelfReferenceCannotRecurseForever) {
  Variant loop;
  // Declared first and assigned afterwards, because the reference needs the address of an object
  // that already exists. Following it leads back to the same Variant without end, so only a depth
  // limit can stop the writer.
  loop = Variant::ByRef(VT_VARIANT, &loop);
  testing::ExpectFailure<EInterpreterError>([&] { Encode(loop); }, "Value nested too deeply to send");
}

// The three ways in which reading may fail. Each stands for one exact exception type and one
// message, compared in the switch further down.
enum class Failure { kInvalidPacket, kUnsupported, kArrayCreate };

// Puts `levels` type fields of 0x4000 before a value, each announcing a referenced Variant. Every
// level costs four bytes.
Bytes Nested(int levels, const Bytes& innermost) {
  Wire w;
  for (int i = 0; i < levels; ++i) w.U32(0x4000);
  return w.Append(innermost);
}

// Builds arrays of variants with one element each, bounds 0..0, where the element is the next
// array and the innermost element is the int 1. A level adds 16 bytes: type, dimension count, low
// and high bound.
Bytes NestedArrays(int levels) {
  Wire w;
  for (int i = 0; i < levels; ++i) w.U32(0x200C).I32(1).I32(0).I32(0);
  return w.Int(1);
}

// A VT_ARRAY|VT_VARIANT array of `count` VT_EMPTY elements.
Bytes EmptyElements(int32_t count) {
  // An empty element is just its type field, four zero bytes. 20000 elements therefore make a body
  // of only 80016 bytes, while the decoded array needs 20000 Variants.
  return Wire().U32(0x200C).I32(1).I32(0).I32(count - 1).Append(Bytes(4 * static_cast<size_t>(count), 0));
}

// Where a case breaks several rules at once, the expected failure tells which check comes first. A
// count of 64 dimensions without bounds is an invalid packet, while 0x7FFFFFFF fails as an
// impossible array before any bounds are looked for. Changing the order of checks in the reader
// changes these results.
TEST_F(ValueEncodingTest, HostileInputFailsCleanly) {
  Bytes sixty_five_dims = Wire().U32(0x2011).I32(65);
  // 65 low bounds and 65 high bounds, all zero, make 130 integers. The body is complete, so the
  // refusal can only come from the number of dimensions.
  for (int i = 0; i < 130; ++i) sixty_five_dims = Wire().Append(sixty_five_dims).I32(0);
  struct {
    const char* name;
    Bytes wire;
    Failure failure;
    const char* message;  // checked for kUnsupported
  } cases[] = {
      {"nothing at all", {}, Failure::kInvalidPacket, nullptr},
      {"short type field", Wire().Raw({3, 0}), Failure::kInvalidPacket, nullptr},
      {"short integer", Wire().Raw({3, 0, 0, 0, 5, 0}), Failure::kInvalidPacket, nullptr},
      {"short double", Wire().Raw({5, 0, 0, 0, 1, 2, 3, 4}), Failure::kInvalidPacket, nullptr},
      {"text length beyond body", Wire().I32(8).I32(0x7FFFFFFF), Failure::kInvalidPacket, nullptr},
      {"text one unit short", Wire().I32(8).I32(3).Raw({'a', 0, 'b', 0, 'c'}), Failure::kInvalidPacket, nullptr},
      {"missing object id", Wire().I32(9).Raw({1}), Failure::kInvalidPacket, nullptr},
      {"unknown", Wire().I32(13), Failure::kUnsupported, "Unsupported variant type: 000D"},
      {"by-ref unknown prints without the flag", Wire().U32(0x400D), Failure::kUnsupported,
       "Unsupported variant type: 000D"},
      {"high bits are printed", Wire().U32(0x1000D), Failure::kUnsupported, "Unsupported variant type: 1000D"},
      {"int64 has no width", Wire().I32(20).I32(1).I32(0), Failure::kUnsupported, "Unsupported variant type: 0014"},
      {"code 21", Wire().I32(21), Failure::kUnsupported, "Unsupported variant type: 0015"},
      {"dimension count beyond body", Wire().U32(0x2011).I32(64), Failure::kInvalidPacket, nullptr},
      {"huge dimension count", Wire().U32(0x2011).I32(0x7FFFFFFF), Failure::kArrayCreate, nullptr},
      {"base without arrays, nothing after", Wire().U32(0x2000).I32(1), Failure::kArrayCreate, nullptr},
      {"65 dimensions", sixty_five_dims, Failure::kArrayCreate, nullptr},
      {"no dimensions", Wire().U32(0x2011).I32(0).I32(0), Failure::kArrayCreate, nullptr},
      {"array of decimals", Wire().U32(0x200E).I32(1).I32(0).I32(0).I32(14), Failure::kArrayCreate, nullptr},
      // A negative count fails as the array is made, before its byte count
      // is read: a missing or oversized one does not decide.
      {"high bound below low - 1", Wire().U32(0x2011).I32(1).I32(5).I32(2).I32(0), Failure::kArrayCreate, nullptr},
      {"high bound below low - 1, no byte count", Wire().U32(0x2011).I32(1).I32(5).I32(2), Failure::kArrayCreate,
       nullptr},
      {"high bound below low - 1, byte count beyond body", Wire().U32(0x2003).I32(1).I32(5).I32(2).I32(1000),
       Failure::kArrayCreate, nullptr},
      {"short bounds", Wire().U32(0x2011).I32(2).I32(0).I32(0).I32(1), Failure::kInvalidPacket, nullptr},
      // Storage of almost 2 GiB for a short count: more than a block this
      // small may cost, so refused before anything is allocated.
      {"raw elements far beyond body", Wire().U32(0x2011).I32(1).I32(0).I32(0x7FFFFFF0).I32(0), Failure::kInvalidPacket,
       nullptr},
      {"raw elements beyond the storage cap",
       Wire().U32(0x2003).I32(2).I32(0).I32(0).I32(0x7FFFFFFF).I32(0x7FFFFFFF).I32(0), Failure::kArrayCreate, nullptr},
      {"raw byte count beyond body", Wire().U32(0x2011).I32(1).I32(0).I32(2).I32(1000).Raw({1, 2, 3}),
       Failure::kInvalidPacket, nullptr},
      {"element count beyond body", Wire().U32(0x2008).I32(1).I32(0).I32(1000000).Text(u"x"), Failure::kInvalidPacket,
       nullptr},
      // Refused before the array is made, not by the array's own size cap.
      {"element count far beyond body", Wire().U32(0x200C).I32(1).I32(0).I32(0x00FFFFFF).Int(1),
       Failure::kInvalidPacket, nullptr},
      {"element count beyond the storage cap", Wire().U32(0x200C).I32(1).I32(0).I32(0x7FFFFFFE).Int(1),
       Failure::kArrayCreate, nullptr},
      // Each 4-byte VT_EMPTY costs a whole Variant once decoded.
      {"empty elements costing more than the block may", EmptyElements(20000), Failure::kInvalidPacket, nullptr},
      {"element form short of elements", Wire().U32(0x200C).I32(1).I32(0).I32(1).Int(1).Raw({0, 0, 0}),
       Failure::kInvalidPacket, nullptr},
      {"variant references nested too deep", Nested(MaxValueNesting + 1, Wire().Int(1)), Failure::kInvalidPacket,
       nullptr},
      {"arrays of variants nested too deep", NestedArrays(MaxValueNesting + 1), Failure::kInvalidPacket, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Decode(c.wire);
      ADD_FAILURE() << "decoded";
    } catch (const Exception& e) {
      // The exact type is compared through typeid, because the other two exceptions are caught by
      // this same handler. A plain catch would let a more special exception pass as an invalid
      // packet.
      switch (c.failure) {
        case Failure::kInvalidPacket:
          EXPECT_EQ(typeid(e), typeid(Exception));
          EXPECT_STREQ(e.what(), "Invalid data packet");
          break;
        case Failure::kUnsupported:
          EXPECT_EQ(typeid(e), typeid(EInterpreterError));
          EXPECT_STREQ(e.what(), c.message);
          break;
        case Failure::kArrayCreate:
          EXPECT_EQ(typeid(e), typeid(EVariantArrayCreateError));
          EXPECT_STREQ(e.what(), "Error creating variant or safe array");
          break;
      }
    }
  }
}

// Together with the two cases that go one level deeper and fail, this fixes the limit exactly, for
// references and for arrays.
TEST_F(ValueEncodingTest, NestingUpToTheLimitIsAccepted) {
  EXPECT_EQ(Decode(Nested(MaxValueNesting, Wire().Int(3))).AsInt32(), 3);
  EXPECT_EQ(DimensionCount(Decode(NestedArrays(MaxValueNesting))), 1);
}

// The byte count in the packet and the size that the bounds call for are independent numbers.
// Storage takes the smaller amount, anything not sent stays zero, and surplus bytes are read past.
// Two byte elements with a count of 5 keep 7 and 8 and skip 9, 10 and 11.
TEST_F(ValueEncodingTest, RawByteCountOtherThanStorageNeverWritesPast) {
  struct {
    const char* name;
    VarType base;
    int32_t high;
    int32_t byte_count;
    Bytes sent;
    Bytes elements;  // the leading storage bytes; all after them are zero
  } cases[] = {
      {"fewer bytes leave zeros", VT_UI1, 3, 2, {7, 8}, {7, 8, 0, 0}},
      {"fewer bytes than a wider element", VT_I4, 1, 3, {7, 8, 9}, {7, 8, 9, 0, 0, 0, 0, 0}},
      // Storage well beyond what the body holds, still within what it may cost.
      {"a few bytes of a large array", VT_UI1, 99999, 3, {7, 8, 9}, {7, 8, 9, 0}},
      {"no bytes", VT_I2, 2, 0, {}, {0, 0, 0, 0, 0, 0}},
      {"negative count reads nothing", VT_UI1, 2, -1, {}, {0, 0, 0}},
      {"negative count far below zero", VT_UI1, 2, INT32_MIN, {}, {0, 0, 0}},
      {"surplus bytes are skipped", VT_UI1, 1, 5, {7, 8, 9, 10, 11}, {7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The int 99 behind the array marks where the next value starts. It can be read only if
    // exactly the sent bytes were consumed.
    Bytes wire = Wire().U32(VT_ARRAY | c.base).I32(1).I32(0).I32(c.high).I32(c.byte_count).Append(c.sent).Int(99);
    RefPtr<IDataBlock> block = testing::MakeBlock(0xDB00, wire);
    Variant array = codec_.ReadValue(*block);
    const SafeArray* a = array.Array();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(HighBound(array, 1), c.high);
    // The storage may be larger than the listed bytes but not smaller. This has to hold before the
    // comparison below reads that many bytes from it.
    ASSERT_GE(a->StorageSize(), c.elements.size());
    const auto* data = static_cast<const uint8_t*>(a->Data());
    EXPECT_EQ(Bytes(data, data + c.elements.size()), c.elements);
    // Covers the rest of the storage, which matters for the array of 100000 bytes of which only
    // three were sent: unsent elements must not show old memory.
    EXPECT_TRUE(std::all_of(data + c.elements.size(), data + a->StorageSize(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(codec_.ReadValue(*block).AsInt32(), 99);  // framing kept
  }
}

TEST_F(ValueEncodingTest, ByteArrayTakesOverBlockBytesAndKeepsThemWhenBlockChanges) {
  RefPtr<IDataBlock> block =
      testing::MakeBlock(0xDA02, Wire().U32(0x2011).I32(1).I32(0).I32(3).I32(4).Raw({1, 2, 3, 4}).Int(5));
  Variant array = codec_.ReadValue(*block);
  const SafeArray* a = array.Array();
  // The raw bytes start 20 bytes into the body, after five 32-bit fields: type, dimension count,
  // low bound, high bound and byte count.
  const uint8_t* body = block->RawStream().Memory() + BlockHeaderSize;
  // Shared, not copied: the elements are the block's own bytes.
  EXPECT_EQ(static_cast<const uint8_t*>(a->Data()), body + 20);
  EXPECT_EQ(codec_.ReadValue(*block).AsInt32(), 5);

  // The serving side answers in the same block.
  block->Reset();
  // The first body was 32 bytes long: 20 of array header, 4 elements and 8 for the int. Writing 40
  // bytes covers the whole area where the elements lay, so an array still tied to the block would
  // now show 0xEE.
  Bytes overwrite(40, 0xEE);
  block->WriteData(overwrite.data(), static_cast<int32_t>(overwrite.size()));
  block->WriteSignature(0xDB02);
  const uint8_t expected[] = {1, 2, 3, 4};
  EXPECT_EQ(0, std::memcmp(a->Data(), expected, 4));

  // And writing into the array leaves the block alone.
  RefPtr<IDataBlock> second = testing::MakeBlock(0xDA02, Wire().U32(0x2011).I32(1).I32(0).I32(1).I32(2).Raw({6, 7}));
  Variant other = codec_.ReadValue(*second);
  // Writing goes through a lock, and this is the step at which the array has to part from bytes it
  // shares with the block. Otherwise the 6 in the block would turn into 0x55.
  static_cast<uint8_t*>(LockArray(other))[0] = 0x55;
  UnlockArray(other);
  Bytes body_after = testing::BodyOf(*second);
  EXPECT_EQ(body_after[20], 6);
  EXPECT_EQ(body_after[21], 7);
}

}  // namespace
}  // namespace tarnwick
