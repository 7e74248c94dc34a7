// tarnwick-server against clients that misbehave: it must go on serving a
// well-behaved client, without growing in threads or memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/scripted_peer.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server closed the connection (within `ms`).
bool ClosedByServer(int fd, int ms) {
  timeval timeout{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  return recv(fd, &byte, 1, 0) == 0;
}

long StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnwick-clients-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (int i = 0; content_.size() < 300000; ++i) content_ += "line " + std::to_string(i) + "\n";
    std::ofstream(dir_ / "served.db", std::ios::binary) << content_;
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        BuiltProgram("tarnwick-server"), "--port", "0", "--max-connections", "3", "--idle-timeout", "1",
        (dir_ / "served.db").string()});
    port_ = std::stoi(server_->ReadLine(10000));
  }
  void TearDown() override {
    server_->Signal(SIGTERM);
    auto result = server_->Wait(10000);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    fs::remove_all(dir_);
  }

  void ExpectGoodFetch() {
    auto result = RunProgram(
        {BuiltProgram("Tarnwick"), "127.0.0.1", std::to_string(port_), (dir_ / "copy.db").string()}, 20000);
    ASSERT_EQ(result.exit_code, 0) << result.out;
    std::ifstream in(dir_ / "copy.db", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == content_);
  }

  // Sends the tool's first three requests and returns after the invoke.
  void RequestPayload(int fd) {
    std::string name = "QuellbarAppServer.QuellbarServer";
    ASSERT_TRUE(WriteRawBlock(fd, 0xDA04, Utf16Text(name)));
    int32_t signature;
    std::string body;
    ASSERT_TRUE(ReadRawBlock(fd, &signature, &body));
    ASSERT_EQ(signature, 0xDB04);
    std::string id = body.substr(4, 4);
    ASSERT_TRUE(WriteRawBlock(fd, 0xDA03, I32(3) + id + Utf16Text("ReadDBFile")));
    ASSERT_TRUE(ReadRawBlock(fd, &signature, &body));
    ASSERT_EQ(signature, 0xDB03);
    std::string invoke = I32(3) + id + ValueI4(1) + ValueI4(1) + I32(11) + std::string("\xFF\xFF", 2) + ValueI4(1) +
                         ValueI4(0) + I32(0x4003) + I32(0);
    ASSERT_TRUE(WriteRawBlock(fd, 0xDA02, invoke));
  }

  fs::path dir_;
  std::string content_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

TEST_F(HostileClientTest, RandomBytesCostOnlyTheirConnection) {
  std::mt19937 random(42);
  for (int i = 0; i < 20; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    std::string junk(1 + random() % 300, '\0');
    for (auto& c : junk) c = static_cast<char>(random());
    WriteAll(fd, junk.data(), junk.size());
    close(fd);
  }
  ExpectGoodFetch();
}

TEST_F(HostileClientTest, SilentClientsLoseTheirSlotAfterTheIdleLimit) {
  // Fill every slot with clients that stop in the middle of a header.
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    int fd = Connect(port_);
    WriteAll(fd, "\x04\xDA", 2);
    silent.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // One more than the bound is turned away at once.
  int extra = Connect(port_);
  EXPECT_TRUE(ClosedByServer(extra, 1000));
  close(extra);
  // The idle limit frees the slots; the silent clients see their close.
  for (int fd : silent) {
    EXPECT_TRUE(ClosedByServer(fd, 5000));
    close(fd);
  }
  ExpectGoodFetch();
}

TEST_F(HostileClientTest, ClientsVanishingMidReplyLeaveNoThreadOrMemoryBehind) {
  ExpectGoodFetch();
  long threads_before = StatusField(server_->Pid(), "Threads");
  long memory_before = StatusField(server_->Pid(), "VmRSS");
  for (int i = 0; i < 30; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    RequestPayload(fd);
    char some[100];
    ReadExactly(fd, some, sizeof some);  // the start of the reply, then gone
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
  }
  ExpectGoodFetch();
  // Finished connections are reaped within a second of the accept loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(StatusField(server_->Pid(), "Threads"), threads_before);
  EXPECT_LT(StatusField(server_->Pid(), "VmRSS") - memory_before, 8 * 1024);  // KiB
}

}  // namespace
}  // namespace tarnwick::testing
