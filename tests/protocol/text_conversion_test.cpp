/*
 * Checks that text in the locale's charset and UTF-16 convert into each other exactly in a UTF-8
 * locale, and that whatever cannot be converted becomes a question mark. The conversions follow
 * the process-wide C locale, so the fixture sets it before the test body and puts "C" back
 * afterwards. A test that needs another locale switches inside its own body.
 */
#include "protocol/text_conversion.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace tarnwick {
namespace {

class TextConversionTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so a machine without this locale
  // reports the locale and not a list of wrong conversions.
  void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(TextConversionTest, ConvertsBothWaysInUtf8Locale) {
  struct Case {
    const char* name;
    std::string local;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii with NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"latin and euro", "h\xC3\xA9llo \xE2\x82\xAC", u"h\u00E9llo \u20AC"},
      {"surrogate pair", "x\xF0\x9F\x98\x80y", u"x\U0001F600y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalToUtf16(c.local), c.utf16);
    EXPECT_EQ(Utf16ToLocal(c.utf16), c.local);
  }
}

TEST_F(TextConversionTest, InvalidInputBecomesQuestionMarks) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string local;
  };
  const Case lone[] = {
      {"lone high surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", "a?b"},
      {"lone low surrogate", std::u16string(u"a") + char16_t(0xDC00) + u"b", "a?b"},
      {"high surrogate at end", std::u16string(u"\u00E9") + char16_t(0xD83D), "\xC3\xA9?"},
      {"reversed pair", std::u16string(u"\u00E9") + char16_t(0xDE00) + char16_t(0xD83D) + u"z", "\xC3\xA9??z"},
  };
  for (const Case& c : lone) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToLocal(c.utf16), c.local);
  }
  // The literal is split because a hex escape swallows all hex digits that follow it, and "b" is
  // one.
  EXPECT_EQ(LocalToUtf16("a\xFF"
                         "b"),
            u"a?b");
  EXPECT_EQ(LocalToUtf16("a\xE2\x82"), u"a?");  // sequence cut off at the end
}

TEST_F(TextConversionTest, LongTextCrossesInternalBufferBoundaries) {
  std::string local;
  std::u16string utf16;
  // Each round adds 6 local bytes and 3 UTF-16 units, 30000 and 15000 in all. A cut after 4096
  // bytes would fall two bytes into the four-byte character, since 4096 mod 6 is 4.
  for (int i = 0; i < 5000; ++i) {
    local += "\xC3\xA9\xF0\x9F\x98\x80";
    utf16 += u"\u00E9\U0001F600";
  }
  EXPECT_EQ(LocalToUtf16(local), utf16);
  EXPECT_EQ(Utf16ToLocal(utf16), local);
}

TEST_F(TextConversionTest, AsciiLocaleReplacesWhatItCannotSpell) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  EXPECT_EQ(Utf16ToLocal(u"a\u00E9\U0001F600b"), "a??b");  // one "?" per character, pair included
  // In this direction the two bytes of one character give two question marks, one per byte.
  EXPECT_EQ(LocalToUtf16("a\xC3\xA9"), u"a??");
  EXPECT_EQ(Utf16ToLocal(u"plain"), "plain");
}

}  // namespace
}  // namespace tarnwick
