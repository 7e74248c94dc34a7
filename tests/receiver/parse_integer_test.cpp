#include "receiver/parse_integer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/exceptions.h"
#include "tests/support/expect_failure.h"

namespace tarnwick {
namespace {

struct Accepted {
  const char* text;
  int32_t value;
};

const Accepted kAccepted[] = {
    {"80", 80},
    {" 80", 80},
    {"    80", 80},
    {"+80", 80},
    {"0080", 80},
    {"0", 0},
    {"-0", 0},
    {"$50", 80},
    {"x50", 80},
    {"X50", 80},
    {"0x50", 80},
    {"0X50", 80},
    {"$abcDEF", 0xABCDEF},
    {"+$10", 16},
    {"-1", -1},
    {"2147483647", 2147483647},
    {"-2147483648", INT32_MIN},
    {"00000000002147483647", 2147483647},
    // Hexadecimal is a 32-bit pattern; a sign negates it, wrapping.
    {"$FFFFFFFF", -1},
    {"$80000000", INT32_MIN},
    {"$7FFFFFFF", 2147483647},
    {"-$1", -1},
    {"-$FFFFFFFF", 1},
    {"-$80000000", INT32_MIN},
    {"$0000000001", 1},  // leading zeros are not significant digits
};

TEST(ParseIntegerTest, AcceptsDecimalAndHexadecimalForms) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseInteger(c.text), c.value);
  }
}

const char* const kRejected[] = {
    // Not a number, or something around it.
    "",
    "   ",
    "abc",
    "80 ",
    "80\t",
    "\t80",
    "8o",
    "80.0",
    "1e3",
    // Signs and prefixes without digits, or in the wrong place.
    "-",
    "+",
    "$",
    "x",
    "0x",
    "0X",
    "-$",
    "+0x",
    "--80",
    "+-80",
    "- 80",
    "0x-5",
    "$G",
    "0xx5",
    "00x5",
    "$ 1",
    // Out of range.
    "2147483648",
    "-2147483649",
    "4294967296",
    "99999999999999999999",
    "$100000000",
    "$123456789",
};

TEST(ParseIntegerTest, RejectsOtherTextQuotingItAsGiven) {
  for (const char* text : kRejected) {
    SCOPED_TRACE(std::string("[") + text + "]");
    testing::ExpectFailure<EConvertError>([&] { ParseInteger(text); },
                                          std::string("'") + text + "' is not a valid integer value");
  }
}

}  // namespace
}  // namespace tarnwick
