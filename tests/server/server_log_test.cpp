// The server log: one line per event whatever a client sends, per-connection
// lines silenced by --quiet, and a call's line written once its reply left.
#include "server/server_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace tarnwick {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(LogSafeTextTest, EscapesWhatCouldBreakOrForgeALine) {
  // A backslash is doubled so that a typed backslash and n can be told from a real line break. The
  // NUL case passes its length, 8, because a string built from the bare literal would stop at the
  // NUL. The neighbours row holds U+2027, U+202F, U+2065 and U+061B, which lie just outside the
  // escaped ranges and must stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"two\nlines", "two\\nlines"},
      {"cr\rlf\r\n", "cr\\rlf\\r\\n"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {"already \\n escaped", "already \\\\n escaped"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 kept
      {"c1 \xc2\x85 \xc2\x9b", "c1 \\xc2\\x85 \\xc2\\x9b"},  // NEL and CSI as C1 controls
      {"stray \x85 \x9b", "stray \\x85 \\x9b"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},  // sequence cut short
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"too high \xf4\x90\x80\x80", "too high \\xf4\\x90\\x80\\x80"},
      // Characters that reorder or break the line as a reader sees it.
      {"override \xe2\x80\xaegpj.exe", "override \\u202egpj.exe"},
      {"embed \xe2\x80\xaa \xe2\x80\xab \xe2\x80\xac \xe2\x80\xad", "embed \\u202a \\u202b \\u202c \\u202d"},
      {"isolate \xe2\x81\xa6 \xe2\x81\xa7 \xe2\x81\xa8 \xe2\x81\xa9", "isolate \\u2066 \\u2067 \\u2068 \\u2069"},
      {"mark \xe2\x80\x8e \xe2\x80\x8f \xd8\x9c", "mark \\u200e \\u200f \\u061c"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
      {"neighbours \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xd8\x9b",
       "neighbours \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xd8\x9b"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(LogSafeText(text), expected);
  }
}

TEST(LogSafeTextTest, CutsLongTextsAtWholeCharactersAndSaysSo) {
  // The default limit is 200 characters: a text of exactly that length carries no note, and one
  // more character brings the cut. The note gives the size of the original text, not of what was
  // kept.
  EXPECT_EQ(LogSafeText(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(LogSafeText(std::string(201, 'a')), std::string(200, 'a') + "... [cut, 201 bytes in all]");
  // Characters are counted, not bytes, and none is split.
  std::string euros;
  // Five euro signs of three bytes each make 15 bytes. A limit of 3 keeps three signs, which is
  // nine bytes.
  for (int i = 0; i < 5; ++i) euros += "\xe2\x82\xac";
  EXPECT_EQ(LogSafeText(euros, 3), "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac... [cut, 15 bytes in all]");
  // An escaped character counts once, however long its escape.
  EXPECT_EQ(LogSafeText("\n\n\n\n", 2), "\\n\\n... [cut, 4 bytes in all]");
}

// Drops the time stamp of each captured line, so the lines can be compared.
std::string WithoutTimes(const std::string& log) {
  // The stamp matches only at the start of the log or after a line break. Group 1 puts that line
  // break back, so the lines stay apart and a stamp inside a line would be left alone.
  return std::regex_replace(log, std::regex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z "), "$1");
}

// Peer and quiet are settings that outlast a test, so the fixture sets the peer before each one
// and puts both back afterwards.
class ServerLogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogPeer("1.2.3.4:5"); }
  // A test may end with quiet still on, as the last one here does; without this the next test's
  // lines would be missing.
  void TearDown() override {
    SetLogQuiet(false);
    SetLogPeer("-");
  }
};

TEST_F(ServerLogTest, EveryLineIsTimedAndControlCharactersCannotEndIt) {
  CaptureStderr();
  ServerLog("serving %s", "odd\nname\r.db");
  std::string log = GetCapturedStderr();
  // regex_match must cover the whole capture, so a second line or an unescaped break would fail.
  // ServerLog writes a line break inside an argument as \x0a, unlike LogSafeText, which writes \n.
  EXPECT_TRUE(std::regex_match(
      log, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z serving odd\\\\x0aname\\\\x0d\\.db\n")))
      << log;
}

TEST_F(ServerLogTest, CharactersThatTurnTheReadingAroundAreEscapedInEveryLine) {
  CaptureStderr();
  ServerLog("serving %s", "db\xe2\x80\xae\xe2\x80\xa8\xe2\x81\xa6.txt");
  EXPECT_EQ(WithoutTimes(GetCapturedStderr()), "serving db\\u202e\\u2028\\u2066.txt\n");
}

TEST_F(ServerLogTest, QuietSilencesOnlyConnectionLines) {
  CaptureStderr();
  SetLogQuiet(true);
  ConnectionLog("per connection");
  ServerLog("server's own");
  SetLogQuiet(false);
  // This line shows that switching quiet off takes effect again, and that the line from the quiet
  // period was dropped, not held back.
  ConnectionLog("per connection again");
  EXPECT_EQ(WithoutTimes(GetCapturedStderr()), "server's own\nper connection again\n");
}

TEST_F(ServerLogTest, ACallsLineIsWrittenOnceItsReplyLeft) {
  CaptureStderr();
  // TakeCallNote hands over the note left by NoteCall and empties it, so each use of this lambda
  // takes what is there at that moment.
  const auto sent = [](int64_t bytes, bool failed = false) {
    LogCallSent(LogPeer(), TakeCallNote(), bytes, std::chrono::milliseconds(3), failed);
  };
  sent(10);  // a reply that answers no noted call logs nothing
  NoteCall("ReadDBFile: 5 compressed bytes");
  sent(49);
  sent(7);  // the note was used up
  std::string log = WithoutTimes(GetCapturedStderr());
  // The whole capture must be this one line, which also proves that the sends of 10 and 7 bytes
  // logged nothing. The seconds are checked by form only.
  EXPECT_TRUE(std::regex_match(log, std::regex("1\\.2\\.3\\.4:5 ReadDBFile: 5 compressed bytes; sent 49 bytes in "
                                               "[0-9]+\\.[0-9]{3} s\n")))
      << log;
}

TEST_F(ServerLogTest, AFailedSendingIsLoggedAsSuch) {
  CaptureStderr();
  NoteCall("ReadDBFile: 5 compressed bytes");
  // The last argument marks the failure and changes the wording from "sent 49 bytes in" to
  // "sending 49 bytes failed after"; the note is used in the same way.
  LogCallSent(LogPeer(), TakeCallNote(), 49, std::chrono::milliseconds(3), true);
  std::string log = WithoutTimes(GetCapturedStderr());
  EXPECT_TRUE(std::regex_match(log, std::regex("1\\.2\\.3\\.4:5 ReadDBFile: 5 compressed bytes; sending 49 bytes "
                                               "failed after [0-9]+\\.[0-9]{3} s\n")))
      << log;
}

TEST_F(ServerLogTest, QuietSilencesCallLines) {
  CaptureStderr();
  SetLogQuiet(true);
  NoteCall("ReadDBFile: 5 compressed bytes");
  LogCallSent(LogPeer(), TakeCallNote(), 49, std::chrono::milliseconds(3), false);
  EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tarnwick
