// A quit signal in the middle of a fast fetch: the real Tarnwick binary and a
// real tarnwick-server on loopback. The reply is larger than the window the
// transport may fill ahead of the inflater, so the transport thread is held
// back waiting for room while the inflater works; the quit must end both
// waits whatever either holds at that moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/file_contents.h"
#include "support/open_files.h"
#include "support/wait_until.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Six random bits a byte: deflate keeps about three quarters, well over
// the 16 MiB the transport may read ahead.
std::string HardToCompress(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 97;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('0' + (x >> 24 & 0x3F));
  }
  return s;
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(QuitMidFetchTest, EverySignalEndsAFetchHeldBackForRoomWithOneLineAndTheTargetAsItWas) {
  const fs::path dir = fs::temp_directory_path() / ("tarnwick-quit-" + std::to_string(getpid()));
  const fs::path out = dir / "out";
  fs::create_directories(out);
  const std::string served = HardToCompress(size_t{40} << 20);
  WriteFile(dir / "served.db", served);
  ChildProcess server({BuiltProgram("tarnwick-server"), "--port", "0", (dir / "served.db").string()});
  const std::string port = server.ReadLine(30000);
  ASSERT_FALSE(port.empty());

  const struct {
    int number;
    const char* line;
  } kSignals[] = {{SIGINT, "error: Interrupted by SIGINT\r\n"},
                  {SIGTERM, "error: Interrupted by SIGTERM\r\n"},
                  {SIGHUP, "error: Interrupted by SIGHUP\r\n"}};
  // Enough rounds, at spread moments, that some quit lands while the
  // transport waits for room and the inflater asks for more bytes.
  constexpr int kRounds = 24;
  int interrupted = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto& signal = kSignals[round % 3];
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << signal.line);
    const fs::path target = out / "target.db";
    WriteFile(target, "keep");
    ChildProcess tool({BuiltProgram("Tarnwick"), "127.0.0.1", port, target.string()});
    // Its output is open: the reply is coming in and being inflated. The
    // spread comes from where the fetch is, not from what is checked.
    WaitUntil([&] { return SizeOfFileOpenUnder(tool.Pid(), out).has_value(); }, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 7 % 60));
    tool.Signal(signal.number);
    const ChildProcess::Result result = tool.Wait(120000);
    ASSERT_FALSE(result.timed_out) << "the quit did not end the fetch";
    EXPECT_EQ(result.err, "");
    if (result.exit_code == 0) {
      // The fetch was over before the signal came.
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(ReadFile(target) == served);
    } else {
      ++interrupted;
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, signal.line);
      EXPECT_EQ(ReadFile(target), "keep");
    }
    EXPECT_EQ(Entries(out), std::set<std::string>{"target.db"}) << "nothing left beside the target";
  }
  EXPECT_GT(interrupted, 0) << "no quit came during a fetch";
  server.Signal(SIGTERM);
  server.Wait(30000);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::testing
