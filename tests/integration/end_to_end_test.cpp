// The real Tarnwick binary against a real tarnwick-server process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scripted_peer.h"
#include "support/wait_until.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, just like an empty file, so the exit code
// has to be checked along with the content.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, so the data is flushed and the
// file closed before a server or client is started on it. An existing file is truncated and
// rewritten in place.
void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Database-like bytes: records of text and numbers with some noise.
std::string SampleData(size_t size, uint32_t seed) {
  std::string data;
  data.reserve(size);
  // The + 1 makes seed 0 start from 1: a state of 0 would stay 0 through every shift and xor
  // below.
  uint32_t x = seed * 2654435761u + 1;
  while (data.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    data += "record " + std::to_string(x % 100000) + " balance " + std::to_string(x % 977) + ";";
    // The top byte of the state can take any value, so the data is not pure text.
    data += static_cast<char>(x >> 24);
  }
  // The loop appends whole records and so overshoots; the cut gives the exact length. Size 1
  // yields just "r".
  data.resize(size);
  return data;
}

// Owns one server process for the length of a scope. The constructor returns once the server has
// printed a line or 10 s have passed, so a test can fetch right after it.
class Server {
 public:
  explicit Server(const fs::path& file, std::vector<std::string> extra = {}) {
    // The files are written just before: a short settle time keeps the
    // first fetch from waiting long for them.
    std::vector<std::string> argv = {BuiltProgram("tarnwick-server"), "--port", "0", "--settle-time", "100"};
    // Extra options come after the defaults, so a test can give one again, as with --settle-time
    // 300 after 100. The file stays last.
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file.string());
    process_ = std::make_unique<ChildProcess>(argv);
    // Port 0 lets the system choose a free port, and the first line the server prints tells which
    // one it got.
    port_ = process_->ReadLine(10000);
  }
  // After Stop() the pointer is empty and there is nothing left to signal.
  ~Server() {
    if (process_) process_->Signal(SIGTERM);
  }
  const std::string& Port() const { return port_; }
  // May be called once only, since it gives up the process. Tests use it when they want the exit
  // code, which the destructor does not look at.
  ChildProcess::Result Stop() {
    process_->Signal(SIGTERM);
    auto result = process_->Wait(10000);
    process_.reset();
    return result;
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string port_;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's files.
    dir_ = fs::temp_directory_path() / ("tarnwick-e2e-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ChildProcess::Result Fetch(const std::string& port, const fs::path& out) {
    return RunProgram({BuiltProgram("Tarnwick"), "127.0.0.1", port, out.string()}, 60000);
  }

  fs::path dir_;
};

TEST_F(EndToEndTest, FetchesFilesOfEverySizeByteForByte) {
  // Besides empty and one byte, the sizes lie on multiples of 16384 and just past them: 49152 and
  // 49169, then 65537, which is 4 * 16384 + 1.
  const size_t sizes[] = {0, 1, 16384, size_t{16384} * 3, size_t{16384} * 3 + 17, 65536 + 1, size_t{50} * 1000 * 1000};
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string data = SampleData(size, static_cast<uint32_t>(size));
    WriteFile(dir_ / "served.db", data);
    Server server(dir_ / "served.db");
    ASSERT_FALSE(server.Port().empty());
    auto result = Fetch(server.Port(), dir_ / "copy.db");
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 50 MB of data.
    EXPECT_TRUE(ReadFile(dir_ / "copy.db") == data);
  }
}

TEST_F(EndToEndTest, ServesSeveralClientsAtOnce) {
  std::string data = SampleData(size_t{3} * 1000 * 1000, 7);
  WriteFile(dir_ / "served.db", data);
  Server server(dir_ / "served.db");
  std::vector<std::unique_ptr<ChildProcess>> clients;
  clients.reserve(6);
  // All six are started before the first is waited for, so that their fetches can overlap.
  for (int i = 0; i < 6; ++i)
    clients.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        BuiltProgram("Tarnwick"), "127.0.0.1", server.Port(), (dir_ / ("copy" + std::to_string(i))).string()}));
  for (int i = 0; i < 6; ++i) {
    auto result = clients[static_cast<size_t>(i)]->Wait(60000);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_TRUE(ReadFile(dir_ / ("copy" + std::to_string(i))) == data) << i;
  }
}

TEST_F(EndToEndTest, FollowsChangesOfTheServedFileOnceTheySettle) {
  const std::string first = SampleData(100000, 1);
  WriteFile(dir_ / "served.db", first);
  Server server(dir_ / "served.db", {"--settle-time", "300"});
  ASSERT_EQ(Fetch(server.Port(), dir_ / "copy.db").exit_code, 0);
  // Until the change has held still, the version before is served whole.
  std::string changed = SampleData(120000, 2);
  WriteFile(dir_ / "served.db", changed);
  EXPECT_TRUE(WaitUntil(
      [&] {
        EXPECT_EQ(Fetch(server.Port(), dir_ / "copy.db").exit_code, 0);
        const std::string copy = ReadFile(dir_ / "copy.db");
        // Checked on every round: a mix of both versions fails the test even if a later fetch gets
        // the new one.
        EXPECT_TRUE(copy == first || copy == changed);
        return copy == changed;
      },
      std::chrono::seconds(30)));
}

TEST_F(EndToEndTest, UnreadableFileGivesTheClientAClearErrorLine) {
  WriteFile(dir_ / "served.db", "x");
  Server server(dir_ / "served.db");
  // Removed only after the constructor has returned, so the error arises while serving a client,
  // not at startup.
  fs::remove(dir_ / "served.db");
  // The old content shows that a failed fetch leaves an existing output file untouched.
  WriteFile(dir_ / "copy.db", "keep me");
  auto result = Fetch(server.Port(), dir_ / "copy.db");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "error: The database file cannot be read: No such file or directory\r\n");
  EXPECT_EQ(ReadFile(dir_ / "copy.db"), "keep me");
  // The server is still there for the next client.
  WriteFile(dir_ / "served.db", "back again");
  EXPECT_EQ(Fetch(server.Port(), dir_ / "copy.db").exit_code, 0);
  EXPECT_EQ(ReadFile(dir_ / "copy.db"), "back again");
}

TEST_F(EndToEndTest, NothingListeningIsOneErrorLine) {
  int port;
  {
    ScriptedPeer peer([](int) {}, 0);
    port = peer.Port();
  }  // closed again: nothing listens there now
  auto result = Fetch(std::to_string(port), dir_ / "copy.db");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "error: Windows socket error: Connection refused (111), on API 'connect'\r\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(dir_ / "copy.db"));
}

TEST_F(EndToEndTest, ServerSurvivesAClientSendingGarbage) {
  std::string data = SampleData(200000, 3);
  WriteFile(dir_ / "served.db", data);
  Server server(dir_ / "served.db");
  // The lengths are explicit because the strings contain zero bytes, at which a plain literal
  // would end after two. Numbers are little-endian: the second announces 0x7FFFFFFF bytes and
  // sends none, the third announces 64 and sends two.
  for (const std::string& garbage : {std::string("\x01\x02\x03\x04\x05\x06\x07\x08garbage"),
                                     std::string("\x04\xDA\x00\x00\xFF\xFF\xFF\x7F", 8),  // huge body size
                                     std::string("\x04\xDA\x00\x00\x40\x00\x00\x00\x08\x00", 10)}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(server.Port())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The result is ignored, as the server may already have closed the connection.
    WriteAll(fd, garbage.data(), garbage.size());
    close(fd);  // vanishes, maybe mid-block
  }
  auto result = Fetch(server.Port(), dir_ / "copy.db");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_TRUE(ReadFile(dir_ / "copy.db") == data);
  // Stopped explicitly to see that the process was still running normally and exits with 0.
  auto stopped = server.Stop();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

}  // namespace
}  // namespace tarnwick::testing
