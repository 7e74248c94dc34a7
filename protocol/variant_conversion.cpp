/*
 * Converts a Variant to another type, either as a plain C++ value or as a new Variant. Each
 * conversion first reduces its input to a View, which hides whether the payload is held directly
 * or by reference, and then reads it with the helper for the target family. Integer targets share
 * one 64-bit path and differ just in their range check. A conversion that makes no sense raises a
 * type cast error, and a number that does not fit raises an overflow error. The source value is
 * not changed.
 */
#include "protocol/variant_conversion.h"

#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "protocol/exceptions.h"
#include "protocol/safe_array.h"
#include "protocol/text_conversion.h"

namespace tarnwick {

namespace {

constexpr VarType kByRefVariant = VT_BYREF | VT_VARIANT;

// Copying the bytes avoids any demand on the alignment or the declared type of the payload
// address.
template <class T>
T Load(const void* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <class T>
void Store(void* p, T value) {
  std::memcpy(p, &value, sizeof(T));
}

// What a conversion reads: the kind (VT_BYREF stripped) and where its payload
// lies. `data` is null when a by-reference value has no address.
struct View {
  // VT_ARRAY stays in the type, so an array of VT_I4 does not match the VT_I4 cases and fails as
  // an impossible conversion.
  VarType type;
  const void* data;
};

// The view points into the value or into what it refers to, so it is good only while both stay
// alive and unchanged. References are handled first because the accessors below are valid only for
// values held directly.
View ViewOf(const Variant& value) {
  const Variant& r = value.Resolved();
  VarType type = static_cast<VarType>(r.Type() & ~VT_BYREF);
  if (r.IsByRef()) return View{type, r.Reference()};
  if (type & VT_ARRAY) return View{type, r.Array()};
  switch (type) {
    case VT_BSTR:
      return View{type, &r.Text()};
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return View{type, &r.Object()};
    default:
      return View{type, r.Payload()};
  }
}

[[noreturn]] void ThrowCast(VarType source, const std::string& target) {
  throw EVariantTypeCastError(
      Format("Could not convert variant of type (%s) into type (%s)", TypeName(source).c_str(), target.c_str()));
}

[[noreturn]] void ThrowOverflow(VarType source, const std::string& target) {
  throw EVariantOverflowError(Format("Overflow while converting variant of type (%s) into type (%s)",
                                     TypeName(source).c_str(), target.c_str()));
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Overflow is kept apart from malformed text because the two lead to different exceptions in
// FromText.
enum class ParseResult { kOk, kNotANumber, kOverflow };

// Decimal integer with an optional sign; spaces and tabs around it are
// allowed, nothing else.
ParseResult ParseInteger(std::u16string_view text, int64_t* out) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == u'+' || text.front() == u'-')) {
    negative = text.front() == u'-';
    text.remove_prefix(1);
  }
  if (text.empty()) return ParseResult::kNotANumber;
  uint64_t magnitude = 0;
  bool overflow = false;
  // The negative side reaches one further, so "-9223372036854775808" is accepted while the same
  // digits without the sign overflow.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return ParseResult::kNotANumber;
    uint64_t digit = static_cast<uint64_t>(c - u'0');
    // Tests before multiplying, so `magnitude` cannot wrap. With the positive limit ending in
    // 5807, a magnitude of 922337203685477580 may take the digit 7, but for 8 the quotient drops
    // to 922337203685477579 and the number overflows.
    if (overflow || magnitude > (limit - digit) / 10) {
      // Scanning goes on after an overflow, so a long digit string with a letter at its end is
      // still reported as not a number.
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  // The negation that follows is done unsigned, so a magnitude of 2^63 becomes the smallest
  // int64_t without a signed overflow. `out` is written only on success.
  if (overflow) return ParseResult::kOverflow;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return ParseResult::kOk;
}

// A decimal floating-point number (locale-independent, "." as the point).
ParseResult ParseDouble(std::u16string_view text, double* out) {
  text = Trim(text);
  std::string narrow;
  for (char16_t c : text) {
    // Must come before the narrowing, which would otherwise turn some wide characters into digits.
    if (c >= 0x80) return ParseResult::kNotANumber;
    narrow += static_cast<char>(c);
  }
  const char* begin = narrow.data();
  const char* end = begin + narrow.size();
  bool negative = false;
  // from_chars takes a leading minus but no plus, so the sign is removed here for both.
  if (begin != end && (*begin == '+' || *begin == '-')) {
    negative = *begin == '-';
    ++begin;
  }
  // Without this test from_chars would accept the second sign of "+-5".
  if (begin == end || *begin == '+' || *begin == '-') return ParseResult::kNotANumber;
  double value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return ParseResult::kOverflow;
  // Text left over after the number, as in "12abc", makes the whole string invalid. The general
  // format also takes words such as "inf" and "nan".
  if (ec != std::errc() || ptr != end) return ParseResult::kNotANumber;
  *out = negative ? -value : value;
  return ParseResult::kOk;
}

// VT_BOOL, VT_CY and VT_ERROR are left out although their payloads are integers: the first two
// need their own conversion, and the last has none to a number.
bool IsIntegerKind(VarType type) {
  switch (type) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
      return true;
    default:
      return false;
  }
}

// Integer kinds only; `view.data` is valid.
int64_t LoadInteger(const View& view) {
  switch (view.type) {
    case VT_I1:
      return Load<int8_t>(view.data);
    case VT_I2:
      return Load<int16_t>(view.data);
    case VT_I4:
      return Load<int32_t>(view.data);
    case VT_UI1:
      return Load<uint8_t>(view.data);
    case VT_UI2:
      return Load<uint16_t>(view.data);
    // VT_UI4 is the one kind left; its full range fits int64_t.
    default:
      return Load<uint32_t>(view.data);
  }
}

double LoadFloat(const View& view) {
  return view.type == VT_R4 ? static_cast<double>(Load<float>(view.data)) : Load<double>(view.data);
}

// VT_EMPTY and VT_NULL have no bytes to read, and arrays are turned down later by their type, so a
// null address matters for none of them.
bool NeedsPayload(VarType type) { return type != VT_EMPTY && type != VT_NULL && !(type & VT_ARRAY); }

// Checks the kinds common to every conversion: a missing by-reference
// address and VT_NULL fail as an impossible conversion.
void CheckReadable(const View& view, const std::string& target) {
  if (view.type == VT_NULL || (NeedsPayload(view.type) && view.data == nullptr)) ThrowCast(view.type, target);
}

// Rounds to the nearest integer, a tie to the even one, within int64.
int64_t RoundToInt64(double value, VarType source, const std::string& target) {
  // Ties go to the even neighbour under the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
  double rounded = std::nearbyint(value);
  // 2^63 is exactly representable; anything at or above it (or NaN) is out.
  if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) ThrowOverflow(source, target);
  return static_cast<int64_t>(rounded);
}

// Currency (amount * 10000) to an integer amount, a tie to the even one.
int64_t RoundCurrency(int64_t scaled) {
  int64_t quotient = scaled / 10000;
  int64_t remainder = scaled % 10000;
  int64_t magnitude = remainder < 0 ? -remainder : remainder;
  // 25000 (2.5) stays at 2 because 2 is even, and 35000 goes from 3 to 4. The direction comes from
  // `scaled` and not from the quotient, which has lost the sign for -6000: 0 becomes -1.
  if (magnitude > 5000 || (magnitude == 5000 && (quotient & 1) != 0)) quotient += scaled < 0 ? -1 : 1;
  return quotient;
}

// The number a VT_BSTR holds, read by `parse`; nothing when the text is not
// a number, an overflow raised.
template <typename T>
std::optional<T> FromText(const View& view, const std::string& target, ParseResult (*parse)(std::u16string_view, T*)) {
  T value = 0;
  switch (parse(*static_cast<const std::u16string*>(view.data), &value)) {
    case ParseResult::kOk:
      return value;
    case ParseResult::kOverflow:
      // Does not return, so control cannot fall into the next case.
      ThrowOverflow(view.type, target);
    case ParseResult::kNotANumber:
      break;
  }
  return std::nullopt;
}

// Any value an integer target can take, in 64 bits; range checks are the
// caller's.
int64_t ToInteger(const View& view, const std::string& target) {
  CheckReadable(view, target);
  if (IsIntegerKind(view.type)) return LoadInteger(view);
  switch (view.type) {
    case VT_EMPTY:
      return 0;
    case VT_R4:
    case VT_R8:
    case VT_DATE:
      return RoundToInt64(LoadFloat(view), view.type, target);
    case VT_CY:
      return RoundCurrency(Load<int64_t>(view.data));
    case VT_BOOL:
      // True counts as -1 in numeric conversions, matching the stored word, whatever nonzero word
      // the payload has.
      return Load<int16_t>(view.data) != 0 ? -1 : 0;
    case VT_BSTR:
      // Text is parsed strictly as an integer, so "1.5" fails as an impossible conversion although
      // a VT_R8 of 1.5 rounds to 2.
      if (const std::optional<int64_t> value = FromText(view, target, ParseInteger)) return *value;
      break;
    default:
      break;
  }
  ThrowCast(view.type, target);
}

// Because true is -1, converting it to an unsigned target overflows, just as 300 does for VT_UI1.
int64_t ToIntegerInRange(const View& view, const std::string& target, int64_t low, int64_t high) {
  int64_t value = ToInteger(view, target);
  if (value < low || value > high) ThrowOverflow(view.type, target);
  return value;
}

double ToDouble(const View& view, const std::string& target) {
  CheckReadable(view, target);
  if (IsIntegerKind(view.type)) return static_cast<double>(LoadInteger(view));
  switch (view.type) {
    case VT_EMPTY:
      return 0;
    case VT_R4:
    case VT_R8:
    case VT_DATE:
      return LoadFloat(view);
    case VT_CY:
      // Large amounts may lose their last digits here, since a double has 53 bits of precision.
      return static_cast<double>(Load<int64_t>(view.data)) / 10000.0;
    case VT_BOOL:
      return Load<int16_t>(view.data) != 0 ? -1.0 : 0.0;
    case VT_BSTR:
      if (const std::optional<double> value = FromText(view, target, ParseDouble)) return *value;
      break;
    default:
      break;
  }
  ThrowCast(view.type, target);
}

int64_t ToCurrency(const View& view, const std::string& target) {
  CheckReadable(view, target);
  if (IsIntegerKind(view.type)) return LoadInteger(view) * 10000;  // at most 2^32 * 10^4
  switch (view.type) {
    case VT_CY:
      // Currency is passed on as stored; going through a double could change large amounts.
      return Load<int64_t>(view.data);
    case VT_BOOL:
      return Load<int16_t>(view.data) != 0 ? -10000 : 0;
    case VT_EMPTY:
      return 0;
    default:
      return RoundToInt64(ToDouble(view, target) * 10000.0, view.type, target);
  }
}

bool ToBooleanOf(const View& view, const std::string& target) {
  CheckReadable(view, target);
  if (IsIntegerKind(view.type)) return LoadInteger(view) != 0;
  switch (view.type) {
    case VT_EMPTY:
      return false;
    case VT_R4:
    case VT_R8:
    case VT_DATE:
      // Compared without rounding, so 0.3 is true although it converts to the integer 0.
      return LoadFloat(view) != 0;
    case VT_CY:
      return Load<int64_t>(view.data) != 0;
    case VT_BOOL:
      return Load<int16_t>(view.data) != 0;
    case VT_BSTR: {
      std::u16string_view text = Trim(*static_cast<const std::u16string*>(view.data));
      auto equals = [&](std::u16string_view word) {
        if (text.size() != word.size()) return false;
        for (size_t i = 0; i < text.size(); ++i) {
          char16_t c = text[i];
          // Folds only ASCII letters, so `word` must be given in lower case.
          if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
          if (c != word[i]) return false;
        }
        return true;
      };
      if (equals(u"true")) return true;
      if (equals(u"false")) return false;
      double value = 0;
      // Numeric text counts as true unless it is zero. Unlike in FromText, a number out of range
      // ends as a cast error, not as an overflow.
      if (ParseDouble(text, &value) == ParseResult::kOk) return value != 0;
      break;
    }
    default:
      break;
  }
  ThrowCast(view.type, target);
}

// Each char becomes one UTF-16 unit, which is right only for ASCII input.
std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

template <class T>
std::u16string ShortestText(T value) {
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same value. That
  // always fits the 64 bytes, so the error code is not checked.
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return Widen(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
}

std::u16string CurrencyText(int64_t scaled) {
  // Negating as unsigned also works for the smallest int64_t, whose magnitude has no signed form.
  uint64_t magnitude = scaled < 0 ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string text = std::to_string(magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    // The padding keeps leading zeros of the fraction: 10500 has the fraction 500, which becomes
    // "0500", then "05", and gives "1.05". The trimming loop stops because the fraction is not
    // zero.
    std::string digits = Format("%04u", static_cast<unsigned>(fraction));
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  // The sign is added last because the whole part may be 0: -5000 must give "-0.5".
  if (scaled < 0) text = "-" + text;
  return Widen(text);
}

// An OLE date (days since 1899-12-30; the fraction's magnitude is the time of
// day) as "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS"; outside years 100 to 9999
// the plain number.
std::u16string DateText(double date) {
  // Written as a negated range so that NaN, which fails every comparison, also takes the plain
  // number path.
  if (!(date >= -657434.0 && date < 2958466.0)) return ShortestText(date);
  double whole = std::trunc(date);
  // The fraction counts forward from midnight even for negative dates: -1.25 is day -1,
  // 1899-12-29, plus 0.25 * 86400 = 21600 seconds, so 06:00:00. Rounding down instead of
  // truncating would pick the wrong day.
  int64_t seconds = std::llround(std::fabs(date - whole) * 86400.0);
  using namespace std::chrono;
  sys_days day = sys_days(year{1899} / December / 30) + days(static_cast<int64_t>(whole));
  // Rounding to whole seconds can reach a full day: a fraction of 0.999999 gives 86400. It is
  // carried into the date so that the time never shows 24:00:00.
  if (seconds >= 86400) {
    day += days(1);
    seconds -= 86400;
  }
  year_month_day ymd(day);
  std::string text = Format("%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                            static_cast<unsigned>(ymd.day()));
  // At exactly midnight only the date is written.
  if (seconds != 0) {
    text += Format(" %02d:%02d:%02d", static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                   static_cast<int>(seconds % 60));
  }
  return Widen(text);
}

std::u16string ToText(const View& view, const std::string& target) {
  CheckReadable(view, target);
  if (IsIntegerKind(view.type)) return Widen(std::to_string(LoadInteger(view)));
  switch (view.type) {
    case VT_EMPTY:
      return std::u16string();
    case VT_R4:
      // Formatted as a float, because widening to double first would print 0.1 with many extra
      // digits.
      return ShortestText(Load<float>(view.data));
    case VT_R8:
      return ShortestText(Load<double>(view.data));
    case VT_DATE:
      return DateText(Load<double>(view.data));
    case VT_CY:
      return CurrencyText(Load<int64_t>(view.data));
    case VT_BOOL:
      return Load<int16_t>(view.data) != 0 ? u"True" : u"False";
    case VT_BSTR:
      return *static_cast<const std::u16string*>(view.data);
    default:
      break;
  }
  ThrowCast(view.type, target);
}

// An empty value becomes a null object. A dispatch object may serve as a plain IUnknown, but with
// `dispatch_only` a VT_UNKNOWN source is refused without looking at the object.
RefPtr<IUnknown> ToObject(const View& view, const std::string& target, bool dispatch_only) {
  CheckReadable(view, target);
  if (view.type == VT_EMPTY) return nullptr;
  if (view.type == VT_DISPATCH || (!dispatch_only && view.type == VT_UNKNOWN)) {
    return *static_cast<const RefPtr<IUnknown>*>(view.data);
  }
  ThrowCast(view.type, target);
}

}  // namespace

int32_t ToInt32(const Variant& value) {
  return static_cast<int32_t>(ToIntegerInRange(ViewOf(value), "Integer", std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max()));
}

bool ToBoolean(const Variant& value) { return ToBooleanOf(ViewOf(value), "Boolean"); }

std::u16string ToUtf16Text(const Variant& value) { return ToText(ViewOf(value), "OleStr"); }

std::string ToLocalText(const Variant& value) { return Utf16ToLocal(ToText(ViewOf(value), "String")); }

RefPtr<IDispatch> ToDispatch(const Variant& value) {
  View view = ViewOf(value);
  RefPtr<IUnknown> object = ToObject(view, "Dispatch", true);
  // A missing object is a valid result and must be told apart from a failed cast below.
  if (!object) return nullptr;
  // A VT_DISPATCH slot normally holds a dispatch object; one that does not
  // cannot become one.
  if (auto* dispatch = dynamic_cast<IDispatch*>(object.get())) return RefPtr<IDispatch>(dispatch);
  ThrowCast(view.type, "Dispatch");
}

// Fixed-size targets are written into the zeroed buffer and wrapped by FromPayload at the end; the
// other targets return from their own case.
Variant ChangeType(const Variant& value, VarType target) {
  View view = ViewOf(value);
  std::string name = TypeName(target);
  unsigned char payload[8] = {};
  switch (target) {
    case VT_I1:
      Store(payload, static_cast<int8_t>(ToIntegerInRange(view, name, INT8_MIN, INT8_MAX)));
      break;
    case VT_I2:
      Store(payload, static_cast<int16_t>(ToIntegerInRange(view, name, INT16_MIN, INT16_MAX)));
      break;
    case VT_I4:
      Store(payload, static_cast<int32_t>(ToIntegerInRange(view, name, INT32_MIN, INT32_MAX)));
      break;
    case VT_UI1:
      Store(payload, static_cast<uint8_t>(ToIntegerInRange(view, name, 0, UINT8_MAX)));
      break;
    case VT_UI2:
      Store(payload, static_cast<uint16_t>(ToIntegerInRange(view, name, 0, UINT16_MAX)));
      break;
    case VT_UI4:
      Store(payload, static_cast<uint32_t>(ToIntegerInRange(view, name, 0, UINT32_MAX)));
      break;
    case VT_R4: {
      double d = ToDouble(view, name);
      // Refuses finite values beyond the float range before the cast, which is undefined for them.
      // Infinities and NaN pass through.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) ThrowOverflow(view.type, name);
      Store(payload, static_cast<float>(d));
      break;
    }
    case VT_R8:
    case VT_DATE:
      Store(payload, ToDouble(view, name));
      break;
    case VT_CY:
      Store(payload, ToCurrency(view, name));
      break;
    case VT_BOOL:
      Store<int16_t>(payload, ToBooleanOf(view, name) ? -1 : 0);
      break;
    case VT_ERROR:
      CheckReadable(view, name);
      // An error code converts only from another error code, never from a number.
      if (view.type != VT_ERROR) ThrowCast(view.type, name);
      std::memcpy(payload, view.data, 4);
      break;
    case VT_BSTR:
      return Variant::FromUtf16(ToText(view, name));
    case VT_DISPATCH:
      return Variant::FromDispatch(ToDispatch(value));
    case VT_UNKNOWN:
      return Variant::FromUnknown(ToObject(view, name, false));
    case VT_VARIANT: {
      const Variant& r = value.Resolved();
      // A value held directly is returned as a copy. A variant reference is still here only if its
      // address is null or the chain was too long to follow, and it is returned as a reference.
      if (!r.IsByRef() || r.Type() == kByRefVariant) return r;
      // Copy what the reference points at into a value of its own.
      if (!view.data) return Variant();
      // The clone makes the result independent of the array the reference points at.
      if (view.type & VT_ARRAY) return Variant::FromArray(static_cast<const SafeArray*>(view.data)->Clone());
      switch (view.type) {
        case VT_BSTR:
          return Variant::FromUtf16(*static_cast<const std::u16string*>(view.data));
        case VT_DISPATCH: {
          // The slot holds an IUnknown pointer, so the value is built as VT_UNKNOWN and then
          // relabelled. This is allowed because both object kinds own their reference in the same
          // way.
          Variant v = Variant::FromUnknown(*static_cast<const RefPtr<IUnknown>*>(view.data));
          v.SetTypeWordOnly(VT_DISPATCH);
          return v;
        }
        case VT_UNKNOWN:
          return Variant::FromUnknown(*static_cast<const RefPtr<IUnknown>*>(view.data));
        default:
          // Type codes without a known width are refused, since there is no telling how many bytes
          // to copy.
          if (PayloadWidth(view.type) < 0) ThrowCast(view.type, name);
          return Variant::FromPayload(view.type, view.data);
      }
    }
    default:
      // Targets with VT_ARRAY or VT_BYREF set, and VT_EMPTY and VT_NULL, end up here whatever the
      // source is.
      ThrowCast(view.type, name);
  }
  return Variant::FromPayload(target, payload);
}

}  // namespace tarnwick
