// The real Tarnwick binary against scripted servers: what it prints, its exit
// code and the output file, for the answers a server can give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/scripted_peer.h"
#include "support/wait_until.h"
#include "support/zlib_compress.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Builds fixed text of just over 200000 bytes, since the loop adds whole rows until the size is
// reached. The rows look shuffled but are the same on each run: 0, 7919, 5831 and so on, from i *
// 7919 % 10007. The FIFO test needs this text to be larger than a pipe's capacity, and the size
// limit test cuts it at half.
const std::string kContent = [] {
  std::string s;
  for (int i = 0; s.size() < 200000; ++i) s += "row " + std::to_string(i * 7919 % 10007) + "\n";
  return s;
}();

// An invoke reply with status 0: `size` by reference, `payload` as the byte array.
std::string PayloadReply(const std::string& payload, int32_t size) {
  // The array's own length is taken from the payload and kept apart from `size`, so a test can
  // send a count that disagrees with the bytes. Three payload bytes give 0, 2 and 3 in the last
  // fields: first index, last index, count.
  int32_t n = static_cast<int32_t>(payload.size());
  return ValueI4(0) + I32(0x4003) + I32(size) + I32(0x2011) + I32(1) + I32(0) + I32(n - 1) + I32(n) + payload;
}

// The successful invoke reply.
std::string GoodInvokeReply() {
  std::string payload = Deflate(kContent);
  return PayloadReply(payload, static_cast<int32_t>(payload.size()));
}

// Reads one whole block and throws its body away. The signature is compared only after a
// successful read, so it is never used unset.
bool Expect(int fd, int32_t wanted) {
  int32_t signature;
  std::string body;
  return ReadRawBlock(fd, &signature, &body) && signature == wanted;
}

// Steps of an honest server; `stop_at` replaces the answer to that request.
enum Step { kCreate, kGetIds, kInvoke, kNone };

// Plays the conversation in its fixed order: 0xDA04, 0xDA03, 0xDA02, each answered before the next
// is awaited. At `stop_at` the replacement takes over and the script ends when it returns; an
// unexpected request or a failed write ends it too. With kNone `instead` is never called, so a
// null function is fine there. Both arguments are captured by copy, so the script may outlive the
// caller's temporaries.
ScriptedPeer::Script Server(Step stop_at, const std::function<void(int)>& instead) {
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

// Writes the bytes exactly as given, without adding a header, so a test can send a broken one. The
// copy in the closure keeps them alive until the script runs.
std::function<void(int)> Send(const std::string& bytes) {
  return [bytes](int fd) { WriteAll(fd, bytes.data(), bytes.size()); };
}

// Puts the signature and the body's length, 8 bytes together, in front of the body. The length is
// that of the body alone.
std::string Block(int32_t signature, const std::string& body) {
  return I32(signature) + I32(static_cast<int32_t>(body.size())) + body;
}

// Gives each test its own directory and runs the tool in it against a scripted server. A test
// builds a script with Server, passes it to Run with a target path, then compares exit code,
// output, directory listing and file content with what that answer should give. Tests that must
// act while the tool is running start ScriptedPeer and ChildProcess themselves.
class ToolConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tarnwick-conv-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ChildProcess::Result Run(const ScriptedPeer::Script& script, const fs::path& out) {
    // The peer has to exist before the tool starts, because its port is one of the tool's
    // arguments. It is destroyed after the program's result is in and before Run returns.
    ScriptedPeer peer(script);
    return RunProgram({BuiltProgram("Tarnwick"), "127.0.0.1", std::to_string(peer.Port()), out.string()}, 20000);
  }

  // A file that cannot be opened also reads as an empty string, so a test for an empty file has to
  // check separately that the file exists.
  std::string Content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Every name in the test's directory, hidden ones included.
  std::set<std::string> Entries() {
    // Comparing the whole set catches a leftover temporary file under whatever name it has, which
    // a check for one known name would not.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  fs::path dir_;
};

TEST_F(ToolConversationTest, FailuresPrintOneLineAndLeaveNoFile) {
  struct Case {
    const char* name;
    Step step;
    std::function<void(int)> answer;
    // Left empty only in the reset case, where the loop below expects the socket error text
    // instead.
    std::string line;
  };
  // Covers each of the three requests with answers that fail in different ways. The description
  // "Disk on fire.  " is expected without its final period and blanks, and an exception with an
  // empty description falls back to its code, 80004005, rather than the outer status 80020009. The
  // negative size is sent as a bare header with no body behind it.
  const Case cases[] = {
      {"error reply to create", kCreate, Send(Block(0xDB01, Utf16Text("Object not available: x"))),
       "error: Object not available: x\r\n"},
      {"close instead of a reply", kCreate, [](int) {}, "error: Error reading from socket\r\n"},
      {"reset instead of a reply", kCreate,
       [](int fd) {
         // Lingering switched on with a time of zero makes the close send a reset instead of the
         // normal end of stream. Without it the tool would see an ordinary close, which has a
         // different error line.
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
    // The temporary stream is destroyed at the end of the statement, so the text is on file before
    // the tool starts.
    std::ofstream(dir_ / "existing.db") << "keep";
    // The two targets check different promises: a failure must not create new.db, and it must not
    // touch the content of existing.db.
    for (const char* name : {"new.db", "existing.db"}) {
      auto result = Run(Server(c.step, c.answer), dir_ / name);
      EXPECT_EQ(result.exit_code, 1);
      if (!c.line.empty()) {
        EXPECT_EQ(result.out, c.line);
      } else {
        // 104 is the Linux number for a connection reset.
        EXPECT_EQ(result.out, "error: Windows socket error: Connection reset by peer (104), on API 'recv'\r\n");
      }
      EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(Entries(), std::set<std::string>{"existing.db"});
    EXPECT_EQ(Content(dir_ / "existing.db"), "keep");
  }
}

TEST_F(ToolConversationTest, ServesServerRequestsWhileTheInvokeWaits) {
  // An unknown action and a server-list request arrive before the reply; the
  // tool answers both, then takes the real reply.
  auto result = Run(Server(kInvoke,
                           [](int fd) {
                             // Both requests go out before either answer is read, so the tool has
                             // them queued while it still waits for its reply. The answers must
                             // come back in the same order, since the script reads them one after
                             // the other.
                             WriteRawBlock(fd, 0xDA07, "");
                             WriteRawBlock(fd, 0xDA10, "");
                             int32_t signature;
                             std::string body;
                             // A failed ASSERT leaves only this lambda, not the test. The real
                             // reply is then never sent, so the checks on the exit code and the
                             // file fail as well.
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
                             // Pieces of 7 bytes do not line up with the 8-byte header or the
                             // 4-byte fields, so the very first piece ends inside the header. The
                             // tool has to put values together across reads.
                             for (size_t i = 0; i < reply.size(); i += 7) {
                               if (!WriteAll(fd, reply.data() + i, std::min<size_t>(7, reply.size() - i))) return;
                               // Pauses after the first piece and then after every hundredth, at i
                               // = 0, 700, 1400, so that the pieces are less likely to be merged
                               // into large reads without slowing the test much.
                               if (i % 700 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                             }
                           }),
                    dir_ / "out.db");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_TRUE(Content(dir_ / "out.db") == kContent);
}

TEST_F(ToolConversationTest, SizeLeftAtZeroGivesAnEmptyFile) {
  // The array really holds 3 bytes (last index 2, count 3), but the size says 0. The size decides:
  // "xyz" is no zlib stream, so unpacking it would have failed instead of leaving an empty file.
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
        // Plays the full successful exchange, so the only thing left to go wrong is creating the
        // file in a directory that does not exist.
        Server(kNone, nullptr)(fd);
        ++calls;
      },
      dir_ / "missing" / "out.db");
  EXPECT_EQ(calls, 1);  // the remote call was made first
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "error: Cannot create file \"" + (dir_ / "missing" / "out.db").string() +
                            "\". No such file or directory\r\n");
}

// ---- the output file ----

std::vector<std::string> ToolArguments(int port, const fs::path& out) {
  // The same arguments Run uses, for tests that need a handle on the process while it is still
  // working.
  return {BuiltProgram("Tarnwick"), "127.0.0.1", std::to_string(port), out.string()};
}

// Asks how many bytes wait in the pipe without taking them out, so polling does not make room for
// the writer. The -1 for a failed call satisfies neither of the conditions the callers wait for.
int QueuedBytes(int fd) {
  int queued = 0;
  return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

// A payload whose zlib stream goes bad some pieces into the output.
std::string DamagedPayload() {
  std::string payload = Deflate(kContent);
  // Inverting 16 bytes guarantees that each one changes, while the payload keeps its length and
  // the reply around it stays well formed. Starting at three quarters leaves a good stretch before
  // it that still unpacks, so the failure comes after output has been produced.
  for (size_t i = payload.size() * 3 / 4; i < payload.size() * 3 / 4 + 16; ++i)
    payload[i] = static_cast<char>(~payload[i]);
  return payload;
}

TEST_F(ToolConversationTest, AFailureAfterTheCallLeavesTheTargetAsItWas) {
  const std::string damaged = DamagedPayload();
  const std::string good = Deflate(kContent);
  struct Case {
    const char* name;
    std::function<void(int)> answer;
    std::string line;
  };
  // In these answers the invoke itself does not report failure, so the tool fails only while
  // taking the payload apart or reading the rest of it. The last case announces the full length in
  // its header but sends half the block, which leaves the tool waiting for bytes when the
  // connection ends.
  const Case cases[] = {
      {"damaged stream", Send(Block(0xDB02, PayloadReply(damaged, static_cast<int32_t>(damaged.size())))),
       "error: Error\r\n"},
      {"negative size", Send(Block(0xDB02, PayloadReply(good, -1))), "error: Stream write error\r\n"},
      {"payload that is no array", Send(Block(0xDB02, ValueI4(0) + I32(0x4003) + I32(5) + ValueI4(7))),
       "error: Invalid argument\r\n"},
      {"server that stops mid-body",
       [](int fd) {
         std::string reply = Block(0xDB02, GoodInvokeReply());
         WriteAll(fd, reply.data(), reply.size() / 2);
       },
       "error: Error reading from socket\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "existing.db") << "keep";
    // A mode set on purpose shows whether the target was replaced by a fresh file with default
    // permissions, even if its content were the same.
    fs::permissions(dir_ / "existing.db", fs::perms(0640));
    for (const char* name : {"new.db", "existing.db"}) {
      SCOPED_TRACE(name);
      auto result = Run(Server(kInvoke, c.answer), dir_ / name);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, c.line);
      EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(Entries(), std::set<std::string>{"existing.db"}) << "no new file and no temporary file";
    EXPECT_EQ(Content(dir_ / "existing.db"), "keep");
    EXPECT_EQ(fs::status(dir_ / "existing.db").permissions(), fs::perms(0640));
  }
}

TEST_F(ToolConversationTest, ASignalMidTransferLeavesTheTargetAsItWas) {
  std::ofstream(dir_ / "existing.db") << "keep";
  for (int signal_number : {SIGTERM, SIGINT}) {
    for (const char* name : {"new.db", "existing.db"}) {
      SCOPED_TRACE(::testing::Message() << name << " signal " << signal_number);
      // Set once half the reply is written, so the signal cannot be sent before the transfer has
      // begun. It is declared before the peer and therefore outlives the script that refers to it.
      std::promise<void> half_sent;
      ScriptedPeer peer(Server(kInvoke, [&half_sent](int fd) {
        std::string reply = Block(0xDB02, GoodInvokeReply());
        WriteAll(fd, reply.data(), reply.size() / 2);
        half_sent.set_value();
        char byte;
        // Blocks until the tool closes its end. This keeps the connection open, so the failure
        // comes from the signal and not from a server that went away.
        while (recv(fd, &byte, 1, 0) > 0) {
        }  // the rest never comes; the tool goes away first
      }));
      ChildProcess tool(ToolArguments(peer.Port(), dir_ / name));
      ASSERT_EQ(half_sent.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
      tool.Signal(signal_number);
      auto result = tool.Wait(10000);
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_code, 1) << "ends by its own failure, not by the signal";
      const std::string quit = signal_number == SIGTERM ? "SIGTERM" : "SIGINT";
      // The test knows that half the reply was written, not how far the tool had got with it when
      // the signal came, so either line is accepted.
      EXPECT_TRUE(result.out == "error: Expected return value not received\r\n" ||
                  result.out == "error: Interrupted by " + quit + "\r\n")
          << result.out;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(Entries(), std::set<std::string>{"existing.db"});
      EXPECT_EQ(Content(dir_ / "existing.db"), "keep");
    }
  }
}

// Content whose compressed form is several megabytes, so the reply is
// taken apart while it arrives rather than read whole first.
const std::string kLargeContent = [] {
  // 6 MiB from a generator with a fixed seed, so the content is the same on each run. The unsigned
  // arithmetic wraps, which is well defined. Six nearly random bits in each byte let the data
  // shrink to roughly three quarters at best, which keeps the compressed form well over the 2 MiB
  // the tests ask for.
  std::string s(6 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24 & 0x3F);  // six bits a byte: compresses a little
  }
  return s;
}();

// Waits (20 s at most) until process `pid` has a file in `dir` open.
bool HasFileOpenIn(pid_t pid, const fs::path& dir) {
  // On Linux each entry here is a link to what the descriptor has open, so the tool can be watched
  // from outside without its help. The links hold resolved paths, so `dir` must be given without
  // symbolic links in it.
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    // With an error code the iterator comes up empty instead of throwing when the directory cannot
    // be read; the outer loop then simply tries again until the deadline.
    for (const auto& entry : fs::directory_iterator(fds, error)) {
      const fs::path target = fs::read_symlink(entry.path(), error);
      // Compares the parent only, so the tool's file is found whatever its name is, including a
      // temporary one beside the target.
      if (!error && target.parent_path() == dir) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(ToolConversationTest, LargeRepliesAreTakenApartWhileTheyArrive) {
  const std::string payload = Deflate(kLargeContent);
  const std::string reply = Block(0xDB02, PayloadReply(payload, static_cast<int32_t>(payload.size())));
  // Guards the test's own premise: if the content ever compressed to less, the cases below would
  // no longer exercise a large reply.
  ASSERT_GT(payload.size(), size_t{2} << 20);
  std::ofstream(dir_ / "existing.db") << "keep";

  // Trickled in odd pieces: the copy is whole.
  auto trickled = Run(Server(kInvoke,
                             [&](int fd) {
                               size_t piece = 1;
                               // `at` moves on by the old piece before the next size is worked
                               // out. The sizes run 1, 4, 13, 40 and on to 88573, then wrap to
                               // 65717; the + 1 keeps a piece from being zero, which would loop
                               // forever.
                               for (size_t at = 0; at < reply.size(); at += piece, piece = piece * 3 % 200003 + 1)
                                 WriteAll(fd, reply.data() + at, std::min(piece, reply.size() - at));
                             }),
                      dir_ / "existing.db");
  EXPECT_EQ(trickled.exit_code, 0) << trickled.out;
  EXPECT_TRUE(Content(dir_ / "existing.db") == kLargeContent);
  // The successful run above replaced the content, so the file is put back for the failing cases.
  std::ofstream(dir_ / "existing.db") << "keep";

  // Cut off, or told to quit, with most of the body still to come: one
  // line, and the target as it was.
  const struct {
    const char* name;
    int signal_number;  // 0: the server goes away instead
    const char* line;
  } cases[] = {{"server stops", 0, "error: Error reading from socket\r\n"},
               {"SIGTERM", SIGTERM, "error: Interrupted by SIGTERM\r\n"},
               {"SIGINT", SIGINT, "error: Interrupted by SIGINT\r\n"}};
  for (const auto& c : cases) {
    for (const char* name : {"new.db", "existing.db"}) {
      SCOPED_TRACE(::testing::Message() << c.name << " " << name);
      std::promise<void> part_sent;
      std::shared_future<void> signalled;
      std::promise<void> signal_sent;
      signalled = signal_sent.get_future().share();
      // Sends a third of the reply and reports it. With no signal to wait for, the script ends
      // there and the tool loses the connection; otherwise it holds the connection open until the
      // tool has gone, so that the signal is the cause of the failure.
      ScriptedPeer peer(Server(kInvoke, [&](int fd) {
        WriteAll(fd, reply.data(), reply.size() / 3);
        part_sent.set_value();
        if (c.signal_number == 0) return;
        signalled.wait();
        char byte;
        while (recv(fd, &byte, 1, 0) > 0) {
        }  // the rest never comes; the tool goes away first
      }));
      ChildProcess tool(ToolArguments(peer.Port(), dir_ / name));
      ASSERT_EQ(part_sent.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
      if (c.signal_number != 0) {
        // The call has returned once the array's header is in; the tool is
        // unpacking once it has its output file open.
        ASSERT_TRUE(HasFileOpenIn(tool.Pid(), dir_));
        tool.Signal(c.signal_number);
      }
      // Set in the case without a signal too, although that script does not wait for it.
      signal_sent.set_value();
      auto result = tool.Wait(20000);
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_code, 1);
      // Only one line is accepted here, because the signal was held back until the tool had its
      // output file open.
      EXPECT_EQ(result.out, c.line);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(Entries(), std::set<std::string>{"existing.db"});
      EXPECT_EQ(Content(dir_ / "existing.db"), "keep");
    }
  }
}

// ---- a large reply gives what the same reply gives small ----

// How the server sends one reply of a table row.
enum class Delivery { kWhole, kCut, kReset, kPaced };

// Labels for the failure traces. The return after the switch covers a value outside the four
// enumerators.
const char* DeliveryName(Delivery delivery) {
  switch (delivery) {
    case Delivery::kWhole:
      return "whole";
    case Delivery::kCut:
      return "cut after the failure point";
    case Delivery::kReset:
      return "reset after the failure point";
    case Delivery::kPaced:
      return "paced";
  }
  return "";
}

// What the server saw of one conversation.
struct PeerView {
  // Both flags are set only for whole and paced deliveries; a cut or reset leaves them false. They
  // are atomic because the script runs while the test is busy with the tool.
  std::atomic<bool> sent_all{false};  // every byte of the reply went out
  std::atomic<bool> orderly{false};   // then the tool closed without a reset
};

// Sends `block` as `delivery` says. `failure_point` is where a reader of the
// whole block can tell the reply fails; a cut or reset comes well after it
// and well before the block's end.
void Deliver(int fd, const std::string& block, size_t failure_point, Delivery delivery, PeerView& view) {
  // 64 KiB past the failure point gives the tool the chance to notice the bad content before the
  // connection breaks. The block must be at least this long, as the writes below do not check it.
  const size_t cut = failure_point + size_t{64} * 1024;
  switch (delivery) {
    case Delivery::kCut:
      WriteAll(fd, block.data(), cut);
      return;
    case Delivery::kReset: {
      WriteAll(fd, block.data(), cut);
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      // Closes the socket (sending a reset) while the number stays taken.
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, fd);
      close(null_fd);
      return;
    }
    case Delivery::kWhole:
      // A tool that stopped reading and closed early could make this write fail, since the block
      // is too large to count on the socket buffers holding it all.
      view.sent_all = WriteAll(fd, block.data(), block.size());
      break;
    // 32 KiB every 3 ms: a block of a little over 2.5 MiB takes 81 pieces, about a quarter of a
    // second. The tool thus reaches the failure point long before the rest has been sent.
    case Delivery::kPaced: {
      bool sent = true;
      constexpr size_t kPiece = size_t{32} * 1024;
      for (size_t at = 0; sent && at < block.size(); at += kPiece) {
        sent = WriteAll(fd, block.data() + at, std::min(kPiece, block.size() - at));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      view.sent_all = sent;
      break;
    }
  }
  char byte;
  ssize_t n;
  while ((n = recv(fd, &byte, 1, 0)) > 0) {
  }
  // Zero means a normal end of stream, -1 an error such as a reset. Closing a socket with unread
  // bytes still in it sends a reset on Linux, so this also shows whether the tool drained the
  // reply.
  view.orderly = n == 0;
}

TEST_F(ToolConversationTest, ALargeReplyEndsAsTheSameReplyEndsSmall) {
  // Bytes after the failure point that make the body large enough to be
  // taken apart while it arrives.
  const std::string padding(size_t{5} << 19, '\0');
  const std::string small_payload = Deflate("small");
  const std::string large_payload = Deflate(kLargeContent);
  std::string damaged = large_payload;
  // 256 KiB into the payload, so a lot of good data is unpacked first and well over a megabyte
  // still follows the damage.
  const size_t damage_at = size_t{256} * 1024;
  for (size_t i = damage_at; i < damage_at + 16; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  // What comes before the payload's first byte in a PayloadReply.
  const size_t kPayloadHead = PayloadReply("", 0).size();
  const std::string invoke_head = ValueI4(0) + I32(0x4003) + I32(0);
  const std::string array_head = ValueI4(0) + I32(0x4003);
  const std::string missing_target = (dir_ / "missing" / "out.db").string();

  struct Row {
    const char* name;
    Step step;           // the request whose answer this is
    int32_t signature;   // of the answer
    std::string prefix;  // the answer's body up to its failure point
    std::string rest;    // and after it
    std::string line;    // "" for success with an empty file
    // Aims the run at a path in a directory that does not exist, in place of existing.db.
    bool cannot_create = false;
  };
  // Each row is split where its failure can first be known. In most of them the rest is padding
  // that a correct reply would not have; the two rows with a large payload cut a single reply in
  // two, the damaged one right after its 16 bad bytes. The type word 13 is expected in
  // hexadecimal, as 000D. Count zero is the one row that succeeds.
  const Row rows[] = {
      {"bad field type word", kInvoke, 0xDB02, invoke_head + I32(13) + I32(0), padding,
       "error: Unsupported variant type: 000D\r\n"},
      {"failed status", kInvoke, 0xDB02, ValueI4(static_cast<int32_t>(0x8002000E)) + I32(0x4003) + I32(0) + I32(0),
       padding, "error: OLE error 8002000E\r\n"},
      {"status that does not convert", kInvoke, 0xDB02, Utf16Text("busy") + I32(0x4003) + I32(0) + I32(0), padding,
       "error: Could not convert variant of type (OleStr) into type (Integer)\r\n"},
      {"exception description", kInvoke, 0xDB02,
       ValueI4(static_cast<int32_t>(0x80020009)) + ValueI4(5) + Utf16Text("Database is locked.") + I32(0x4003) +
           I32(0) + I32(0),
       padding, "error: Database is locked\r\n"},
      {"payload that is no array", kInvoke, 0xDB02, array_head + I32(5) + ValueI4(7), padding,
       "error: Invalid argument\r\n"},
      {"negative count", kInvoke, 0xDB02, PayloadReply(small_payload, -1), padding, "error: Stream write error\r\n"},
      {"count beyond the array", kInvoke, 0xDB02,
       PayloadReply(small_payload, static_cast<int32_t>(small_payload.size()) + 1), padding,
       "error: Stream read error\r\n"},
      {"count zero", kInvoke, 0xDB02, PayloadReply(small_payload, 0), padding, ""},
      {"error reply to the name lookup", kGetIds, 0xDB01, Utf16Text("Lookup refused"), padding,
       "error: Lookup refused\r\n"},
      {"damaged stream", kInvoke, 0xDB02,
       PayloadReply(damaged, static_cast<int32_t>(damaged.size())).substr(0, kPayloadHead + damage_at + 16),
       PayloadReply(damaged, static_cast<int32_t>(damaged.size())).substr(kPayloadHead + damage_at + 16),
       "error: Error\r\n"},
      {"target that cannot be created", kInvoke, 0xDB02,
       PayloadReply(large_payload, static_cast<int32_t>(large_payload.size())).substr(0, kPayloadHead),
       PayloadReply(large_payload, static_cast<int32_t>(large_payload.size())).substr(kPayloadHead),
       "error: Cannot create file \"" + missing_target + "\". No such file or directory\r\n", true},
  };
  for (const Row& row : rows) {
    // The padding counts in the length written to the header, so a connection that ends inside it
    // ends in the middle of the body.
    const std::string block = Block(row.signature, row.prefix + row.rest);
    ASSERT_GE(block.size(), size_t{2} << 20);
    for (Delivery delivery : {Delivery::kWhole, Delivery::kCut, Delivery::kReset, Delivery::kPaced}) {
      SCOPED_TRACE(::testing::Message() << row.name << ", " << DeliveryName(delivery));
      std::ofstream(dir_ / "existing.db") << "keep";
      PeerView view;
      const fs::path target = row.cannot_create ? fs::path(missing_target) : dir_ / "existing.db";
      auto result =
          Run(Server(row.step, [&](int fd) { Deliver(fd, block, 8 + row.prefix.size(), delivery, view); }), target);
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(result.err, "");
      // When the whole reply arrives, the row's own line is expected. When it is cut or reset, the
      // connection's error must win even though the bad content came first, so the tool may not
      // report a content failure before it has read the reply to its end.
      const bool whole = delivery == Delivery::kWhole || delivery == Delivery::kPaced;
      if (whole) {
        EXPECT_EQ(result.out, row.line);
        EXPECT_EQ(result.exit_code, row.line.empty() ? 0 : 1);
        EXPECT_TRUE(view.sent_all) << "the tool read the reply to its end";
        EXPECT_TRUE(view.orderly) << "and then closed without a reset";
      } else {
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, delivery == Delivery::kCut
                                  ? "error: Error reading from socket\r\n"
                                  : "error: Windows socket error: Connection reset by peer (104), on API 'recv'\r\n");
      }
      // The count of zero empties the existing file only if the whole reply came in; a broken
      // delivery of that same row must leave "keep" in place.
      if (whole && row.line.empty()) {
        EXPECT_EQ(Content(dir_ / "existing.db"), "");
      } else {
        EXPECT_EQ(Content(dir_ / "existing.db"), "keep");
      }
      EXPECT_EQ(Entries(), std::set<std::string>{"existing.db"});
    }
  }
}

TEST_F(ToolConversationTest, FifoTargets) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // A reader that takes everything.
  {
    std::string received;
    std::thread reader([&] {
      // Opening a FIFO for reading waits for a writer, and opening it for writing waits for a
      // reader. This therefore has to run on its own thread, started before the tool.
      int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the tool
      char buffer[65536];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
      close(fd);
    });
    auto result = Run(Server(kNone, nullptr), fifo);
    // The loop in the thread ends once the tool has closed the FIFO. Joining first makes it sound
    // to read `received` here.
    reader.join();
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(received == kContent);
  }

  // A reader that goes after the first bytes: one error line, no hang.
  {
    // Without blocking, a reader can open the FIFO before any writer exists, so no thread is
    // needed and the tool's own open finds a reader waiting.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ScriptedPeer peer(Server(kNone, nullptr));
    ChildProcess tool(ToolArguments(peer.Port(), fifo));
    // Waits for the first bytes so that the reader goes away in the middle of the output. Closing
    // the last reader makes further writes fail and raises SIGPIPE, which would kill a process
    // that left it at its default.
    EXPECT_TRUE(WaitUntil([&] { return QueuedBytes(reader) > 0; }, std::chrono::seconds(20)));
    close(reader);
    auto result = tool.Wait(10000);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1) << "not killed by SIGPIPE";
    EXPECT_EQ(result.out, "error: Stream write error\r\n");
    EXPECT_EQ(result.err, "");
  }

  // A reader that stays but stops reading holds the tool mid-unpack; a
  // signal there ends it with the quit failure.
  {
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const int capacity = fcntl(reader, F_GETPIPE_SZ);
    // If the pipe could hold all of the content, the tool would never block and could finish
    // before the signal.
    ASSERT_LT(capacity, static_cast<int>(kContent.size()));
    ScriptedPeer peer(Server(kNone, nullptr));
    ChildProcess tool(ToolArguments(peer.Port(), fifo));
    // A full pipe that nobody empties means that the tool cannot write any further.
    EXPECT_TRUE(WaitUntil([&] { return QueuedBytes(reader) == capacity; }, std::chrono::seconds(20)));
    tool.Signal(SIGTERM);
    auto result = tool.Wait(10000);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "error: Interrupted by SIGTERM\r\n");
    // Closed only after the tool has ended; closing it sooner would turn the expected interruption
    // into a write error.
    close(reader);
  }
  // A tool that put a finished file in place by renaming would have left a regular file here.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(ToolConversationTest, DevicesAreWrittenDirectly) {
  auto null = Run(Server(kNone, nullptr), "/dev/null");
  EXPECT_EQ(null.exit_code, 0) << null.out;
  EXPECT_EQ(null.out, "");
  // Writes to /dev/full fail as if the disk had no space left, so this checks that a write error
  // on a device is reported.
  auto full = Run(Server(kNone, nullptr), "/dev/full");
  EXPECT_EQ(full.exit_code, 1);
  EXPECT_EQ(full.out, "error: Stream write error\r\n");
}

TEST_F(ToolConversationTest, ALinkStaysALinkAndAnExistingTargetKeepsItsMode) {
  std::ofstream(dir_ / "real.db") << "old";
  // An unusual mode that a newly created file would hardly get by default, so keeping it must be
  // deliberate.
  fs::permissions(dir_ / "real.db", fs::perms(0604));
  // The link's target is relative and is resolved from the link's own directory, not from the one
  // the tool runs in.
  fs::create_symlink("real.db", dir_ / "link.db");
  auto result = Run(Server(kNone, nullptr), dir_ / "link.db");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.db"));
  EXPECT_TRUE(Content(dir_ / "real.db") == kContent);
  EXPECT_EQ(fs::status(dir_ / "real.db").permissions(), fs::perms(0604));
  // Both names and nothing else: neither a temporary file nor a second copy is left beside them.
  EXPECT_EQ(Entries(), (std::set<std::string>{"real.db", "link.db"}));
}

TEST_F(ToolConversationTest, AFileThatReachesItsSizeLimitIsAFullDisk) {
  // The tool inherits the limit, and SIGXFSZ at its default action: it
  // must not die of it.
  std::ofstream(dir_ / "existing.db") << "keep";
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  // Lowers only the soft limit, which an ordinary process may raise again up to the hard one. Half
  // the content lets the tool write a good part before it hits the limit.
  limited.rlim_cur = kContent.size() / 2;
  setrlimit(RLIMIT_FSIZE, &limited);
  for (const char* name : {"new.db", "existing.db"}) {
    SCOPED_TRACE(name);
    auto result = Run(Server(kNone, nullptr), dir_ / name);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "error: Stream write error\r\n");
  }
  // The limit holds for the test process too, so it has to be lifted before later tests write
  // files. The checks in the loop are EXPECTs, which do not leave the test early and skip this.
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(Entries(), std::set<std::string>{"existing.db"});
  EXPECT_EQ(Content(dir_ / "existing.db"), "keep");
}

}  // namespace
}  // namespace tarnwick::testing
