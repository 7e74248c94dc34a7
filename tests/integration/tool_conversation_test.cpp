// The real Tarnwick binary against scripted servers: what it prints, its exit
// code and the output file, for the answers a server can give.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/scripted_peer.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

std::string Deflate(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  out.resize(size);
  return out;
}

const std::string kContent = [] {
  std::string s;
  for (int i = 0; s.size() < 200000; ++i) s += "row " + std::to_string(i * 7919 % 10007) + "\n";
  return s;
}();

// The successful invoke reply: status, the size by reference, the byte array.
std::string GoodInvokeReply() {
  std::string payload = Deflate(kContent);
  int32_t n = static_cast<int32_t>(payload.size());
  return ValueI4(0) + I32(0x4003) + I32(n) + I32(0x2011) + I32(1) + I32(0) + I32(n - 1) + I32(n) + payload;
}

bool Expect(int fd, int32_t wanted) {
  int32_t signature;
  std::string body;
  return ReadRawBlock(fd, &signature, &body) && signature == wanted;
}

// Steps of an honest server; `stop_at` replaces the answer to that request.
enum Step { kCreate, kGetIds, kInvoke, kNone };

ScriptedPeer::Script Server(Step stop_at, std::function<void(int)> instead) {
  return [=](int fd) {
    if (!Expect(fd, 0xDA04)) return;
    if (stop_at == kCreate) return instead(fd);
    if (!WriteRawBlock(fd, 0xDB04, I32(9) + I32(0))) return;
    if (!Expect(fd, 0xDA03)) return;
    if (stop_at == kGetIds) return instead(fd);
    if (!WriteRawBlock(fd, 0xDB03, ValueI4(0) + ValueI4(1))) return;
    if (!Expect(fd, 0xDA02)) return;
    if (stop_at == kInvoke) return instead(fd);
    WriteRawBlock(fd, 0xDB02, GoodInvokeReply());
  };
}

std::function<void(int)> Send(std::string bytes) {
  return [bytes](int fd) { WriteAll(fd, bytes.data(), bytes.size()); };
}

std::string Block(int32_t signature, const std::string& body) {
  return I32(signature) + I32(static_cast<int32_t>(body.size())) + body;
}

class ToolConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnwick-conv-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ChildProcess::Result Run(const ScriptedPeer::Script& script, const fs::path& out) {
    ScriptedPeer peer(script);
    return RunProgram({BuiltProgram("Tarnwick"), "127.0.0.1", std::to_string(peer.Port()), out.string()}, 20000);
  }

  std::string Content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
};

TEST_F(ToolConversationTest, FailuresPrintOneLineAndLeaveNoFile) {
  struct Case {
    const char* name;
    Step step;
    std::function<void(int)> answer;
    std::string line;
  };
  const Case cases[] = {
      {"error reply to create", kCreate, Send(Block(0xDB01, Utf16Text("Object not available: x"))),
       "error: Object not available: x\r\n"},
      {"close instead of a reply", kCreate, [](int) {}, "error: Error reading from socket\r\n"},
      {"reset instead of a reply", kCreate,
       [](int fd) {
         linger hard{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
         // Closes the socket (sending a reset) while the number stays taken.
         int null_fd = open("/dev/null", O_RDONLY);
         dup2(null_fd, fd);
         close(null_fd);
       },
       ""},
      {"bad signature", kCreate, Send(Block(0xDC04, I32(9) + I32(0))), "error: Invalid data packet\r\n"},
      {"negative body size", kCreate, Send(I32(0xDB04) + I32(-5)), "error: Invalid data packet\r\n"},
      {"unknown method", kGetIds, Send(Block(0xDB03, ValueI4(static_cast<int32_t>(0x80020006)))),
       "error: Method 'ReadDBFile' not supported by automation object\r\n"},
      {"exception with description", kInvoke,
       Send(Block(0xDB02, ValueI4(static_cast<int32_t>(0x80020009)) + ValueI4(5) + Utf16Text("Disk on fire.  ") +
                              I32(0x4003) + I32(0) + I32(0))),
       "error: Disk on fire\r\n"},
      {"exception without description", kInvoke,
       Send(Block(0xDB02, ValueI4(static_cast<int32_t>(0x80020009)) + ValueI4(static_cast<int32_t>(0x80004005)) +
                              Utf16Text("") + I32(0x4003) + I32(0) + I32(0))),
       "error: OLE error 80004005\r\n"},
      {"other failure status", kInvoke,
       Send(Block(0xDB02, ValueI4(static_cast<int32_t>(0x8002000E)) + I32(0x4003) + I32(0) + I32(0))),
       "error: OLE error 8002000E\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "existing.db") << "keep";
    for (const char* name : {"new.db", "existing.db"}) {
      auto result = Run(Server(c.step, c.answer), dir_ / name);
      EXPECT_EQ(result.exit_code, 1);
      if (!c.line.empty()) {
        EXPECT_EQ(result.out, c.line);
      } else {
        EXPECT_EQ(result.out, "error: Windows socket error: Connection reset by peer (104), on API 'recv'\r\n");
      }
      EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(fs::exists(dir_ / "new.db"));
    EXPECT_EQ(Content(dir_ / "existing.db"), "keep");
  }
}

TEST_F(ToolConversationTest, ServesServerRequestsWhileTheInvokeWaits) {
  // An unknown action and a server-list request arrive before the reply; the
  // tool answers both, then takes the real reply.
  auto result = Run(Server(kInvoke,
                           [](int fd) {
                             WriteRawBlock(fd, 0xDA07, "");
                             WriteRawBlock(fd, 0xDA10, "");
                             int32_t signature;
                             std::string body;
                             ASSERT_TRUE(ReadRawBlock(fd, &signature, &body));
                             EXPECT_EQ(signature, 0xDB01);
                             EXPECT_EQ(body, Utf16Text("Invalid action received: 7"));
                             ASSERT_TRUE(ReadRawBlock(fd, &signature, &body));
                             EXPECT_EQ(signature, 0xDB10);
                             EXPECT_EQ(body, I32(1));  // no classes served: VT_NULL
                             WriteRawBlock(fd, 0xDB02, GoodInvokeReply());
                           }),
                    dir_ / "out.db");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(Content(dir_ / "out.db") == kContent);
}

TEST_F(ToolConversationTest, ReplyInTinySegments) {
  auto result = Run(Server(kInvoke,
                           [](int fd) {
                             std::string reply = Block(0xDB02, GoodInvokeReply());
                             for (size_t i = 0; i < reply.size(); i += 7) {
                               if (!WriteAll(fd, reply.data() + i, std::min<size_t>(7, reply.size() - i))) return;
                               if (i % 700 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                             }
                           }),
                    dir_ / "out.db");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_TRUE(Content(dir_ / "out.db") == kContent);
}

TEST_F(ToolConversationTest, SizeLeftAtZeroGivesAnEmptyFile) {
  auto result = Run(Server(kInvoke, Send(Block(0xDB02, ValueI4(0) + I32(0x4003) + I32(0) + I32(0x2011) + I32(1) +
                                                           I32(0) + I32(2) + I32(3) + "xyz"))),
                    dir_ / "out.db");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_TRUE(fs::exists(dir_ / "out.db"));
  EXPECT_EQ(fs::file_size(dir_ / "out.db"), 0u);
}

TEST_F(ToolConversationTest, OutputFileThatCannotBeCreatedIsReportedAfterTheCall) {
  int calls = 0;
  auto result = Run(
      [&calls](int fd) {
        Server(kNone, nullptr)(fd);
        ++calls;
      },
      dir_ / "missing" / "out.db");
  EXPECT_EQ(calls, 1);  // the remote call was made first
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "error: Cannot create file \"" + (dir_ / "missing" / "out.db").string() +
                            "\". No such file or directory\r\n");
}

}  // namespace
}  // namespace tarnwick::testing
