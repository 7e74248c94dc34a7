// tarnwick-server against clients that misbehave: it must go on serving a
// well-behaved client, without growing in threads or memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/payload_cache.h"
#include "server/quellbar_server.h"
#include "server/socket_server.h"
#include "support/child_process.h"
#include "support/scripted_peer.h"
#include "support/wait_until.h"
#include "transport/class_registry.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// `receive_buffer` > 0 keeps what the server sends mostly on its side;
// `from` is the loopback address the client comes from.
int Connect(int port, int receive_buffer = 0, const char* from = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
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
  timeval timeout{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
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

// Whether the server has ended the connection, without waiting.
bool CutByServer(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, 0) != 1) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Reads what arrives until the connection ends or nothing comes for `ms`.
size_t DrainBytes(int fd, int ms) {
  size_t total = 0;
  char buffer[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, ms) != 1) return total;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

std::string CreateRequest(const std::string& padding = "") {
  std::string body = Utf16Text("QuellbarAppServer.QuellbarServer") + padding;
  return I32(0xDA04) + I32(static_cast<int32_t>(body.size())) + body;
}

// Whether the next block to arrive is the answer to a create request.
bool CreateAnswered(int fd) {
  int32_t signature = 0;
  std::string body;
  return ReadRawBlock(fd, &signature, &body) && signature == 0xDB04;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at) ++count;
  return count;
}

// Sends the tool's first three requests and returns after the invoke.
void RequestPayload(int fd) {
  ASSERT_TRUE(WriteAll(fd, CreateRequest().data(), CreateRequest().size()));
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

// A served file and the real tool fetching it.
class ServedFileTest : public ::testing::Test {
 protected:
  void ExpectGoodFetch() {
    auto result =
        RunProgram({BuiltProgram("Tarnwick"), "127.0.0.1", std::to_string(port_), (dir_ / "copy.db").string()}, 30000);
    ASSERT_EQ(result.exit_code, 0) << result.out;
    std::ifstream in(dir_ / "copy.db", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == content_);
  }

  fs::path dir_;
  std::string content_;
  int port_ = 0;
};

class HostileClientTest : public ServedFileTest {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnwick-clients-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (int i = 0; content_.size() < 300000; ++i) content_ += "line " + std::to_string(i) + "\n";
    std::ofstream(dir_ / "served.db", std::ios::binary) << content_;
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        BuiltProgram("tarnwick-server"), "--port", "0", "--max-connections", "3", "--idle-timeout", "1", "--log-rate",
        "0", "--settle-time", "100", (dir_ / "served.db").string()});
    port_ = std::stoi(server_->ReadLine(10000));
  }
  void TearDown() override {
    if (server_) StopServer();
    fs::remove_all(dir_);
  }

  ChildProcess::Result StopServer() {
    server_->Signal(SIGTERM);
    auto result = server_->Wait(10000);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    server_.reset();
    return result;
  }

  // Lowers one of the server's resource limits from outside; returns the old one.
  rlimit LimitServer(__rlimit_resource resource, rlim_t value) {
    rlimit old{};
    EXPECT_EQ(prlimit(server_->Pid(), resource, nullptr, &old), 0);
    rlimit tight{value, old.rlim_max};
    EXPECT_EQ(prlimit(server_->Pid(), resource, &tight, nullptr), 0);
    return old;
  }
  void RestoreServerLimit(__rlimit_resource resource, const rlimit& old) {
    EXPECT_EQ(prlimit(server_->Pid(), resource, &old, nullptr), 0);
  }

  std::unique_ptr<ChildProcess> server_;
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
  // One more than the bound takes the place of the one silent longest.
  int extra = Connect(port_);
  timeval patience{10, 0};
  setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const std::string request = CreateRequest();
  WriteAll(extra, request.data(), request.size());
  EXPECT_TRUE(CreateAnswered(extra));
  close(extra);
  // The silent clients see their close.
  for (int fd : silent) {
    EXPECT_TRUE(ClosedByServer(fd, 5000));
    close(fd);
  }
  ExpectGoodFetch();
}

TEST_F(HostileClientTest, FloodOfErrorTextsIsCutAtTheLogBudget) {
  int fd = Connect(port_);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(WriteRawBlock(fd, 0xDB01, Utf16Text("flood")));
  // The connection itself is still served.
  const std::string request = CreateRequest();
  WriteAll(fd, request.data(), request.size());
  EXPECT_TRUE(CreateAnswered(fd));
  close(fd);
  ExpectGoodFetch();

  const std::string log = StopServer().err;
  EXPECT_GT(Occurrences(log, "sent an error"), 0u);
  EXPECT_LE(Occurrences(log, "sent an error"), 100u) << "more than the default budget of lines";
  EXPECT_EQ(Occurrences(log, "further messages suppressed"), 1u);
}

TEST_F(HostileClientTest, AddressSpaceShortageCostsOnlyTheConnectionConcerned) {
  // Nothing to spare beyond what the server holds (its threads are all
  // there once it printed its port): a newcomer is served or refused, and
  // the server goes on.
  rlimit old = LimitServer(RLIMIT_AS, (StatusField(server_->Pid(), "VmSize") + 2048) * 1024);
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedByServer(fd, 5000));
  close(fd);
  RestoreServerLimit(RLIMIT_AS, old);
  ExpectGoodFetch();
}

TEST_F(HostileClientTest, OutOfDescriptorsTheServerWaitsWithoutSpinning) {
  // One fetch first: the undefined-behaviour sanitizer checks a type on its
  // first use with the help of a pipe, which it cannot have once the
  // server is out of descriptors, and would then report a false fault.
  ExpectGoodFetch();
  // The lowest free descriptor number is the next one handed out.
  std::set<int> open_fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(server_->Pid()) + "/fd"))
    open_fds.insert(std::stoi(entry.path().filename().string()));
  int lowest_free = 0;
  while (open_fds.count(lowest_free)) ++lowest_free;
  rlimit old = LimitServer(RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free));
  std::vector<int> waiting;
  waiting.reserve(5);
  for (int i = 0; i < 5; ++i) waiting.push_back(Connect(port_));

  auto cpu_ticks = [pid = server_->Pid()] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);  // user and system time
    return ticks;
  };
  long before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the window measured, not a wait for an event
  long used = cpu_ticks() - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "the accept loop spun while out of descriptors";

  RestoreServerLimit(RLIMIT_NOFILE, old);
  for (int fd : waiting) close(fd);
  ExpectGoodFetch();
  const std::string log = StopServer().err;
  EXPECT_EQ(Occurrences(log, "cannot accept connections"), 1u) << log;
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
  // Finished connections are reaped by the accept loop, which looks once a second.
  EXPECT_TRUE(
      WaitUntil([&] { return StatusField(server_->Pid(), "Threads") == threads_before; }, std::chrono::seconds(20)))
      << StatusField(server_->Pid(), "Threads") << " threads, " << threads_before << " before";
  EXPECT_LT(StatusField(server_->Pid(), "VmRSS") - memory_before, 8 * 1024);  // KiB
}

// The real server crowded by clients that hold connections without doing
// their part: each case fills it, with its defaults unless the case says
// otherwise, and an honest fetch must still go through at once.
class CrowdedServerTest : public ServedFileTest {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnwick-crowded-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    stop_ = true;
    for (auto& t : helpers_) t.join();
    for (int fd : held_) close(fd);
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(10000).exit_code, 0);
    }
    fs::remove_all(dir_);
  }

  // Incompressible, so that a reply outgrows the socket buffers.
  void StartServer(size_t bytes, std::vector<std::string> args, int descriptor_limit = 0) {
    std::mt19937 random(11);
    content_.resize(bytes);
    for (auto& c : content_) c = static_cast<char>(random());
    std::ofstream(dir_ / "served.db", std::ios::binary) << content_;
    std::vector<std::string> argv = {BuiltProgram("tarnwick-server"), "--port=0", "--quiet"};
    if (descriptor_limit > 0)
      argv.insert(argv.begin(),
                  {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptor_limit) + R"( && exec "$0" "$@")"});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back((dir_ / "served.db").string());
    server_ = std::make_unique<ChildProcess>(argv);
    port_ = std::stoi(server_->ReadLine(10000));
    ExpectGoodFetch();  // compressed before the crowd comes
  }

  // Opens `count` connections and sends `opening` on each; they stay open.
  void Hold(int count, const std::string& opening, int receive_buffer = 0, const char* from = nullptr) {
    for (int i = 0; i < count; ++i) {
      int fd = Connect(port_, receive_buffer, from);
      ASSERT_GE(fd, 0);
      held_.push_back(fd);
      ASSERT_TRUE(WriteAll(fd, opening.data(), opening.size()));
    }
  }

  std::unique_ptr<ChildProcess> server_;
  std::vector<int> held_;
  std::vector<std::thread> helpers_;
  std::atomic<bool> stop_{false};
};

// The three requests of a fetch at once, as a client that knows the object
// id (the server's first object is 0) need not wait between them.
std::string FetchRequests() {
  const std::string id = I32(0);
  std::string invoke = I32(3) + id + ValueI4(1) + ValueI4(1) + I32(11) + std::string("\xFF\xFF", 2) + ValueI4(1) +
                       ValueI4(0) + I32(0x4003) + I32(0);
  std::string getids = I32(3) + id + Utf16Text("ReadDBFile");
  return CreateRequest() + I32(0xDA03) + I32(static_cast<int32_t>(getids.size())) + getids + I32(0xDA02) +
         I32(static_cast<int32_t>(invoke.size())) + invoke;
}

TEST_F(CrowdedServerTest, AnHonestClientGetsThroughClientsThatHoldConnections) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // besides the defaults
    std::function<void()> crowd;
    int descriptor_limit = 0;
  };
  const Case cases[] = {
      {"40 clients that never read their reply", {}, [this] { Hold(40, FetchRequests(), 4096); }},
      {"40 clients reading a byte every 100 ms",
       {},
       [this] {
         Hold(40, FetchRequests(), 4096);
         std::vector<int> readers(held_);
         helpers_.emplace_back([this, readers] {
           while (!stop_) {
             for (int fd : readers) {
               char byte;
               [[maybe_unused]] ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
             }
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
           }
         });
       }},
      {"1000 idle connections", {}, [this] { Hold(1000, ""); }},
      {"1000 connections stopped in a header", {}, [this] { Hold(1000, "\x04\xDA"); }},
      {"80 idle connections with 64 descriptors", {"--max-connections=1000"}, [this] { Hold(80, ""); }, 64},
      {"100 never-reading clients from one address",
       {"--max-connections-per-address=8"},
       [this] { Hold(100, FetchRequests(), 4096, "127.0.0.2"); }},
  };
  // The crowd's descriptors and the tool's.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = std::min<rlim_t>(1200, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ASSERT_GE(limit.rlim_cur, 1200u) << "too few descriptors for the crowd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies larger than the socket buffers can hold (4 MiB at most on
    // loopback), so that readers that stall stay in the middle of one.
    StartServer(8 << 20, c.args, c.descriptor_limit);
    c.crowd();
    // The crowd is in once the last of it has been accepted or queued; a
    // fetch that had to wait for time-outs would take a minute or more (the
    // defaults) and fail at the program's 30 s bound.
    ExpectGoodFetch();
    TearDown();
    stop_ = false;
    helpers_.clear();
    held_.clear();
    server_.reset();
    fs::create_directories(dir_);
  }
}

TEST_F(CrowdedServerTest, ReaderSlowerThanTheSendBufferDrainsGetsTheWholeReply) {
  // At 640 KiB/s through a small receive buffer the server's socket buffer
  // (grown to megabytes on loopback) takes seconds to make room, while the
  // send time-out is one second.
  StartServer(4 << 20, {"--send-timeout=1"});
  int fd = Connect(port_, 64 << 10);
  ASSERT_GE(fd, 0);
  held_.push_back(fd);
  RequestPayload(fd);
  uint8_t header[8];
  ASSERT_TRUE(ReadExactly(fd, header, sizeof header));
  size_t left = header[4] | header[5] << 8 | header[6] << 16 | static_cast<size_t>(header[7]) << 24;
  EXPECT_GT(left, content_.size());
  std::vector<char> piece(16 << 10);
  for (; left > 0; left -= std::min(left, piece.size())) {
    ASSERT_TRUE(ReadExactly(fd, piece.data(), std::min(left, piece.size()))) << left << " bytes still to come";
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

TEST_F(CrowdedServerTest, ClientsPastTheLimitOfTheirAddressAreTurnedAway) {
  StartServer(1 << 20, {"--max-connections-per-address=4"});
  // Busy ones, which cannot make room: only four are served.
  Hold(10, FetchRequests(), 4096, "127.0.0.2");
  int cut = 0;
  for (int fd : held_) {
    pollfd entry{fd, POLLIN, 0};
    char byte;
    // The turned away see their connection end (reset, as their requests
    // went unread); the served see their reply begin.
    cut += poll(&entry, 1, 5000) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0 ? 1 : 0;
  }
  EXPECT_EQ(cut, 6);
  // Idle ones make room for a newcomer from their address.
  for (int fd : held_) close(fd);
  held_.clear();
  Hold(4, "", 0, "127.0.0.3");
  int newcomer = Connect(port_, 0, "127.0.0.3");
  ASSERT_GE(newcomer, 0);
  held_.push_back(newcomer);
  const std::string request = CreateRequest();
  ASSERT_TRUE(WriteAll(newcomer, request.data(), request.size()));
  EXPECT_TRUE(CreateAnswered(newcomer));
  EXPECT_TRUE(ClosedByServer(held_.front(), 5000)) << "the one idle longest gave way";
}

// A server in this process, with limits that tests can meet quickly: a
// request must arrive at 2 MiB/s or better after 300 ms, a reply fails when
// the client takes nothing of it for a second.
class PacedServerTest : public ServedFileTest {
 protected:
  static constexpr int32_t kMinRate = 2 << 20;

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarnwick-paced-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Incompressible, so the reply outgrows the socket buffers on the way
    // (the server's grows to 4 MiB).
    std::mt19937 random(7);
    content_.resize(8 << 20);
    for (auto& c : content_) c = static_cast<char>(random());
    std::ofstream(dir_ / "served.db", std::ios::binary) << content_;
  }
  void TearDown() override {
    StopServer();
    fs::remove_all(dir_);
  }

  void StartServer(const fs::path& file, std::function<void(int64_t)> read_hook = nullptr) {
    // One stop for both, as the program has: stopping the server cuts the
    // compression short.
    const RefPtr<Cancellation> stop = MakeRef<Cancellation>();
    payload_ = std::make_shared<PayloadCache>(file.string(), stop, 1, 2);
    payload_->SetSettleTime(std::chrono::milliseconds(100));  // the file was written just before
    payload_->SetReadHook(std::move(read_hook));
    RegisterQuellbarServer(ClassRegistry::Instance(), payload_);
    SocketServerOptions options;
    options.port = 0;
    options.max_connections = 3;
    options.idle_timeout_ms = 60000;  // beyond what any wait here allows
    options.channel.request_grace_ms = 300;
    options.channel.request_min_rate = kMinRate;
    options.channel.send_timeout_ms = 1000;
    options.channel.max_request_bytes = 16 << 20;
    server_ = std::make_unique<SocketServer>(options, stop, payload_);
    port_ = server_->Listen();
    running_ = std::thread([this] { server_->Run(); });
  }
  void StopServer() {
    if (!server_) return;
    server_->Stop();
    running_.join();
    server_.reset();
  }

  std::shared_ptr<PayloadCache> payload_;
  std::unique_ptr<SocketServer> server_;
  std::thread running_;
};

// Sends `bytes` one at a time with a pause between them; true when the
// server ends the connection before they are all through.
bool TrickleIsCut(int fd, const std::string& bytes, std::chrono::milliseconds pause) {
  for (char byte : bytes) {
    if (CutByServer(fd) || send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return true;
    std::this_thread::sleep_for(pause);
  }
  return WaitUntil([fd] { return CutByServer(fd); }, std::chrono::seconds(5));
}

TEST_F(PacedServerTest, ClientsTooSlowWithRequestsOrSilentOnRepliesLoseTheirConnection) {
  StartServer(dir_ / "served.db");
  ExpectGoodFetch();  // the payload is compressed and cached from here on
  const size_t reply_size = payload_->Get()->Size();
  const auto pause = std::chrono::milliseconds(20);  // between trickled bytes
  // Pieces of 256 KiB every 40 ms: three times the minimum rate.
  const size_t piece = 256 << 10;
  const auto piece_pause = std::chrono::milliseconds(40);
  struct Case {
    const char* name;
    std::function<bool(int fd)> served;  // the client's part; whether it got its answer
    bool expect_served;
    int receive_buffer = 0;
  };
  const Case cases[] = {
      {"trickles a request byte by byte", [&](int fd) { return !TrickleIsCut(fd, CreateRequest(), pause); }, false},
      {"announces a large body, then trickles",
       [&](int fd) { return !TrickleIsCut(fd, I32(0xDA04) + I32(8 << 20) + std::string(200, 'x'), pause); }, false},
      {"sends a 4 MiB request in pieces at three times the minimum rate",
       [&](int fd) {
         const std::string request = CreateRequest(std::string(4 << 20, '\0'));
         for (size_t at = 0; at < request.size(); at += piece) {
           if (!WriteAll(fd, request.data() + at, std::min(piece, request.size() - at))) return false;
           std::this_thread::sleep_for(piece_pause);
         }
         return CreateAnswered(fd);
       },
       true},
      {"never reads its reply (the send time-out)",
       [&](int fd) {
         RequestPayload(fd);
         EXPECT_TRUE(WaitUntil([&] { return server_->ActiveConnections() == 0; }, std::chrono::seconds(20)))
             << "still served";
         return DrainBytes(fd, 1000) >= reply_size;
       },
       false, 4096},
      {"reads its reply in pieces at three times the minimum rate",
       [&](int fd) {
         RequestPayload(fd);
         uint8_t header[8];
         if (!ReadExactly(fd, header, sizeof header)) return false;
         size_t left = header[4] | header[5] << 8 | header[6] << 16 | static_cast<size_t>(header[7]) << 24;
         std::vector<char> buffer(piece);
         for (; left > 0; left -= std::min(left, piece)) {
           if (!ReadExactly(fd, buffer.data(), std::min(left, piece))) return false;
           std::this_thread::sleep_for(piece_pause);
         }
         return true;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnections() == 0; }, std::chrono::seconds(20)));
    int fd = Connect(port_, c.receive_buffer);
    ASSERT_GE(fd, 0);
    timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    EXPECT_EQ(c.served(fd), c.expect_served);
    close(fd);
  }
  ExpectGoodFetch();
}

TEST_F(PacedServerTest, SlowReaderIsServedWhileItKeepsTaking) {
  // Far below any sending rate the server could demand (about 10 KiB/s,
  // some 13 s for the whole reply), with pauses shorter than the send
  // time-out; the small receive buffer keeps the reply on the server's side.
  content_.resize(128 << 10);
  std::ofstream(dir_ / "small.db", std::ios::binary) << content_;
  StartServer(dir_ / "small.db");
  int fd = Connect(port_, 4096);
  ASSERT_GE(fd, 0);
  RequestPayload(fd);
  uint8_t header[8];
  ASSERT_TRUE(ReadExactly(fd, header, sizeof header));
  size_t left = header[4] | header[5] << 8 | header[6] << 16 | static_cast<size_t>(header[7]) << 24;
  EXPECT_GT(left, content_.size());
  char piece[2048];
  for (; left > 0; left -= std::min(left, sizeof piece)) {
    ASSERT_TRUE(ReadExactly(fd, piece, std::min(left, sizeof piece))) << left << " bytes still to come";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  close(fd);
  ExpectGoodFetch();
}

TEST_F(PacedServerTest, ClientsHoldingEverySlotDoNotLockOutAnHonestOne) {
  StartServer(dir_ / "served.db");
  ExpectGoodFetch();  // compressed before the holders come
  const std::string cheap = I32(0xDA10) + I32(8) + std::string(8, '\0');
  const std::string large = I32(0xDA04) + I32(4 << 20) + std::string(4 << 20, '\0');
  const auto silent = [](int fd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !CutByServer(fd);
  };
  struct Case {
    const char* name;
    std::string opening;                // sent once connected
    std::function<bool(int fd)> round;  // then over and over; false once cut
  };
  const Case cases[] = {
      {"silent once connected", "", silent},
      {"silent in the middle of a header", "\x04\xDA", silent},
      {"trickling a body that never ends", I32(0xDA04) + I32(1 << 20),
       [](int fd) {
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         return send(fd, "x", 1, MSG_NOSIGNAL) == 1;
       }},
      {"cheap requests every 100 ms, each answered", "",
       [&](int fd) {
         int32_t signature;
         std::string body;
         if (!WriteAll(fd, cheap.data(), cheap.size()) || !ReadRawBlock(fd, &signature, &body)) return false;
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         return true;
       }},
      {"large requests nonstop", "",
       [&](int fd) {
         int32_t signature;
         std::string body;
         return WriteAll(fd, large.data(), large.size()) && ReadRawBlock(fd, &signature, &body);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::vector<std::thread> holders;
    holders.reserve(3);
    for (int i = 0; i < 3; ++i) {
      holders.emplace_back([&] {
        // Reconnects at once whenever it is cut, as a real attacker would.
        while (!stop) {
          int fd = Connect(port_);
          if (fd < 0) continue;
          timeval patience{5, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
          if (WriteAll(fd, c.opening.data(), c.opening.size()))
            while (!stop && c.round(fd)) {
            }
          close(fd);
        }
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnections() == 3; }, std::chrono::seconds(20)));
    ExpectGoodFetch();
    stop = true;
    for (auto& t : holders) t.join();
    ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnections() == 0; }, std::chrono::seconds(20)));
  }
}

TEST_F(PacedServerTest, AnnouncedRequestSizeCostsNothingUntilItArrives) {
  StartServer(dir_ / "served.db");
  ExpectGoodFetch();
  const long before = StatusField(getpid(), "VmRSS");
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    int fd = Connect(port_);
    ASSERT_TRUE(WriteAll(fd, (I32(0xDA04) + I32(16 << 20) + "x").data(), 9));
    clients.push_back(fd);
  }
  // Each is being read once the server's threads for them have started.
  ASSERT_TRUE(WaitUntil([&] { return server_->ActiveConnections() == 3; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the byte be taken in
  EXPECT_LT(StatusField(getpid(), "VmRSS") - before, 2048) << "KiB for three announced 16 MiB requests";
  for (int fd : clients) close(fd);
}

TEST_F(PacedServerTest, StalledReadersShareTheCachedPayload) {
  StartServer(dir_ / "served.db");
  ExpectGoodFetch();
  long before = StatusField(getpid(), "VmRSS");
  std::vector<int> readers;
  for (int i = 0; i < 3; ++i) {
    int fd = Connect(port_, 4096);
    RequestPayload(fd);
    readers.push_back(fd);
  }
  // Each reply is in flight once its first bytes are here.
  for (int fd : readers) {
    pollfd entry{fd, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 10000), 1);
  }
  long grown = StatusField(getpid(), "VmRSS") - before;  // KiB
  EXPECT_LT(grown, static_cast<long>(content_.size() / 1024)) << "replies in flight copied the payload";
  for (int fd : readers) close(fd);
}

TEST_F(PacedServerTest, StopDoesNotWaitForCompression) {
  const fs::path large = dir_ / "large.db";
  std::ofstream(large, std::ios::binary).close();
  fs::resize_file(large, 64 << 20);
  std::atomic<int64_t> read_so_far{0};
  StartServer(large, [&](int64_t bytes_read) {
    if (read_so_far.exchange(bytes_read) == 0) server_->Stop();  // stop as soon as compressing begins
  });
  int fd = Connect(port_);
  RequestPayload(fd);
  running_.join();  // Run returns once every connection is closed
  server_.reset();
  close(fd);
  EXPECT_LT(read_so_far.load(), int64_t{64} << 20) << "the whole file was compressed before stopping";
}

// A signal may come while the server is being set up: Run then returns at
// once (or the test times out) and a client that came meanwhile is let go.
TEST(EarlyStopTest, AServerStoppedBeforeItRunsEndsAtOnce) {
  const struct {
    const char* name;
    bool before_made;  // else after Listen
  } cases[] = {{"stopped before it is made", true}, {"stopped before it runs", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RefPtr<Cancellation> stop = MakeRef<Cancellation>();
    if (c.before_made) StopServing(*stop);
    SocketServerOptions options;
    options.port = 0;
    SocketServer server(options, stop);
    const int port = server.Listen();
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    if (!c.before_made) StopServing(*stop);
    server.Run();
    EXPECT_TRUE(WaitUntil([fd] { return CutByServer(fd); }, std::chrono::seconds(10)));
    close(fd);
  }
}

}  // namespace
}  // namespace tarnwick::testing
