// The real Tarnwick binary against servers that send what no honest server
// would. Each case must end with one error line and exit code 1 within a few
// seconds, creating no output file and leaving an existing one untouched.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "support/child_process.h"
#include "support/scripted_peer.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Answers the create-object and get-ids requests honestly, then hands the
// invoke request to `reply`.
ScriptedPeer::Script HonestUntilInvoke(const std::function<void(int fd)>& reply) {
  return [reply](int fd) {
    int32_t signature;
    std::string body;
    if (!ReadRawBlock(fd, &signature, &body) || signature != 0xDA04) return;
    if (!WriteRawBlock(fd, 0xDB04, I32(9) + I32(0))) return;
    if (!ReadRawBlock(fd, &signature, &body) || signature != 0xDA03) return;
    if (!WriteRawBlock(fd, 0xDB03, ValueI4(0) + ValueI4(1))) return;
    if (!ReadRawBlock(fd, &signature, &body) || signature != 0xDA02) return;
    reply(fd);
  };
}

// A reply to the invoke: status 0, the size as a by-reference integer, then
// `result` as the encoded result value.
std::string InvokeReply(const std::string& result) { return ValueI4(0) + I32(0x4003) + I32(100) + result; }

std::string ByteArrayHeader(int32_t low, int32_t high, int32_t byte_count) {
  return I32(0x2011) + I32(1) + I32(low) + I32(high) + I32(byte_count);
}

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnwick-hostile-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "existing.db") << "precious";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool against `peer` twice: onto a new file and onto an existing
  // one; both must fail cleanly with one error line.
  void ExpectCleanFailure(const ScriptedPeer::Script& script, const std::string& expected_message = "") {
    for (const char* name : {"new.db", "existing.db"}) {
      SCOPED_TRACE(name);
      ScriptedPeer peer(script);
      auto start = std::chrono::steady_clock::now();
      auto result = RunProgram(
          {BuiltProgram("Tarnwick"), "127.0.0.1", std::to_string(peer.Port()), (dir_ / name).string()}, 10000);
      auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_FALSE(result.timed_out);
      EXPECT_LT(seconds, 5.0);
      EXPECT_EQ(result.exit_code, 1);
      ASSERT_GE(result.out.size(), 9u);
      EXPECT_EQ(result.out.rfind("error: ", 0), 0u) << result.out;
      EXPECT_EQ(result.out.find("\r\n"), result.out.size() - 2) << result.out;
      if (!expected_message.empty()) {
        EXPECT_EQ(result.out, "error: " + expected_message + "\r\n");
      }
      EXPECT_EQ(result.err, "");
      if (std::string(name) == "new.db") {
        EXPECT_FALSE(fs::exists(dir_ / name));
      } else {
        std::ifstream in(dir_ / name);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, "precious");
      }
    }
  }

  fs::path dir_;
};

struct HostileReply {
  const char* name;
  std::string body;
  const char* message;  // "" when any one error line will do
};

TEST_F(HostileServerTest, RepliesThatClaimMoreThanTheyHold) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += I32(0x4000);  // references to references ...
  deep += ValueI4(1);
  std::string dims65 = I32(0x2011) + I32(65);
  for (int i = 0; i < 130; ++i) dims65 += I32(0);
  const HostileReply cases[] = {
      {"string length far beyond the body", InvokeReply(I32(8) + I32(0x7FFFFFF0) + "ab"), "Invalid data packet"},
      {"byte count far beyond the body", InvokeReply(ByteArrayHeader(0, 99, 0x7FFFFFF0) + "abc"), ""},
      {"dimension count far beyond the body", InvokeReply(I32(0x2011) + I32(1000000)), ""},
      {"element count far beyond the body", InvokeReply(I32(0x200C) + I32(1) + I32(0) + I32(0x7FFFFFF0) + ValueI4(1)),
       ""},
      {"65 dimensions", InvokeReply(dims65), ""},
      {"variant references thousands deep", InvokeReply(deep), ""},
      // 4 bytes on the wire, a whole Variant once decoded: refused before
      // the memory is taken.
      {"empty elements costing far more than the reply",
       InvokeReply(I32(0x200C) + I32(1) + I32(0) + I32(299999) + std::string(size_t{4} * 300000, '\0')),
       "Invalid data packet"},
      {"type code 13", InvokeReply(I32(13) + I32(0)), "Unsupported variant type: 000D"},
      {"type code 21", InvokeReply(I32(21) + I32(0)), "Unsupported variant type: 0015"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    ExpectCleanFailure(HonestUntilInvoke([body](int fd) { WriteRawBlock(fd, 0xDB02, body); }), c.message);
  }
}

TEST_F(HostileServerTest, BodyShorterThanItsSizeThenClose) {
  ExpectCleanFailure(HonestUntilInvoke([](int fd) {
                       std::string partial = I32(0xDB02) + I32(1 << 20) + ValueI4(0);
                       WriteAll(fd, partial.data(), partial.size());
                     }),
                     "Error reading from socket");
}

TEST_F(HostileServerTest, LargeErrorBlockIsReadToItsEndBeforeTheClose) {
  // The peer holds the rest of the body back until the tool has closed, or
  // for a second: a tool that closes with the block unread resets the
  // connection, and the rest then finds no one to take it.
  const std::string text = Utf16Text("refused");
  const std::string body = text + std::string(2400000 - text.size(), '\0');
  const struct {
    const char* name;
    int32_t signature;
  } cases[] = {
      {"as the reply", 0xDB01},
      {"as a request while the call waits", 0xDA01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    std::atomic<int> in_order{0};
    const std::string block = I32(c.signature) + I32(static_cast<int32_t>(body.size())) + body;
    ExpectCleanFailure(HonestUntilInvoke([&](int fd) {
                         ++runs;
                         const size_t first = size_t{64} << 10;
                         if (!WriteAll(fd, block.data(), first)) return;
                         pollfd entry{fd, POLLIN, 0};
                         poll(&entry, 1, 1000);
                         if (!WriteAll(fd, block.data() + first, block.size() - first)) return;
                         char byte;
                         if (recv(fd, &byte, 1, 0) == 0) ++in_order;
                       }),
                       "refused");
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(in_order.load(), runs.load()) << "the tool closed before the block's end";
  }
}

TEST_F(HostileServerTest, ReplyThatNeverComesEndsOnSigintOrSigterm) {
  // A large error block is handed over while its body still comes; a signal
  // then ends the wait for that body.
  const std::string error_start =
      I32(0xDA01) + I32(2400000) + Utf16Text("refused") + std::string(size_t{64} << 10, '\0');
  struct Row {
    const char* name;
    std::string sent;  // before the server goes silent
    bool may_be_interrupted;
  } rows[] = {
      {"no reply at all", "", false},
      {"a large error block cut short", error_start, true},
  };
  for (const Row& row : rows) {
    for (int signal_number : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(row.name) + ", signal " + std::to_string(signal_number));
      std::promise<void> invoked;
      ScriptedPeer peer(HonestUntilInvoke([&](int fd) {
        if (!WriteAll(fd, row.sent.data(), row.sent.size())) return;
        invoked.set_value();  // the tool waits for the rest from now on
        char byte;
        recv(fd, &byte, 1, 0);  // silent until the tool goes away
      }));
      ChildProcess tool(
          {BuiltProgram("Tarnwick"), "127.0.0.1", std::to_string(peer.Port()), (dir_ / "new.db").string()});
      ASSERT_EQ(invoked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
      tool.Signal(signal_number);
      auto result = tool.Wait(5000);
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_code, 1);
      // Which line depends on whether the signal came before the block was
      // handed over or while its rest was waited for; either is one line.
      const std::string interrupted =
          std::string("error: Interrupted by ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + "\r\n";
      if (!row.may_be_interrupted || result.out != interrupted) {
        EXPECT_EQ(result.out, "error: Expected return value not received\r\n");
      }
      EXPECT_FALSE(fs::exists(dir_ / "new.db"));
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
