// The real tarnwick-server: its option forms, its exit codes and one-line
// errors for a bad command line, and the log a run leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/file_contents.h"
#include "support/scripted_peer.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real server binary as a child process and checks its exit status, its output and its
// log. The fixture makes a directory with a file to serve for each test. Command lines that end at
// once go through RunProgram; a server that keeps running is started as a ChildProcess, and the
// port it prints must be read before a client can connect. Clients are either the real tool or raw
// loopback sockets that send broken or hostile bytes. Such a test ends with SIGTERM and a wait,
// whose result holds the whole of stderr for the last checks.
std::vector<std::string> ServerArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BuiltProgram("tarnwick-server")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A connected loopback client and the "address:port" the server logs for it.
struct Client {
  // -1 means closed. Close() resets it, so the destructor after an explicit Close() does not close
  // a number that may by then belong to another descriptor.
  int fd = -1;
  std::string peer;
  explicit Client(const std::string& port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot use ASSERT_*, which returns from the function, so a failed connect is
    // only recorded and the test goes on.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    // The kernel picks the client's port during connect, so it is read back from the socket here.
    // This local end is what the server sees and logs as its peer.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    peer = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~Client() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

class ServerCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("tarnwick-server-cli-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Rows 0 to 9 take 6 bytes each, 10 to 99 take 7, and so on; the loop ends after row 11110 at
    // exactly 100000 bytes.
    for (int i = 0; content_.size() < 100000; ++i) content_ += "row " + std::to_string(i) + "\n";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a server can open the file.
    std::ofstream(dir_ / "served.db", std::ios::binary) << content_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Fetches with the real tool and checks the copy.
  void ExpectGoodFetch(const std::string& port) {
    auto result = RunProgram({BuiltProgram("Tarnwick"), "127.0.0.1", port, (dir_ / "copy.db").string()}, 30000);
    // ASSERT_* leaves only this helper; the calling test carries on after a failed fetch.
    ASSERT_EQ(result.exit_code, 0) << result.out;
    EXPECT_TRUE(ReadFile(dir_ / "copy.db") == content_);
    fs::remove(dir_ / "copy.db");
  }

  fs::path dir_;
  std::string content_;
};

TEST_F(ServerCommandLineTest, BadCommandLinesEndWithOneLineAndStatusTwo) {
  const std::string file = (dir_ / "served.db").string();
  // Each error is the middle of the line, between the program's name and the hint at --help. It
  // names both forms of an option whichever was used: '--port=70000' and '-p x' are both reported
  // as -p/--port.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no FILE given"},
      {{file, file}, "one FILE expected, also got '" + file + "'"},
      {{"--port=70000", file}, "bad value '70000' for -p/--port: 0 to 65535 expected"},
      {{"-p", "x", file}, "bad value 'x' for -p/--port: 0 to 65535 expected"},
      {{"--bind", "nowhere", file}, "bad value 'nowhere' for -b/--bind: an IPv4 address expected"},
      {{"-l", "10", file}, "bad value '10' for -l/--level: 0 to 9 expected"},
      {{"--max-connections=0", file}, "bad value '0' for -c/--max-connections: 1 to 1000000 expected"},
      {{"-t0", file}, "bad value '0' for -t/--idle-timeout: 1 to 86400 expected"},
      {{"--send-timeout=0", file}, "bad value '0' for --send-timeout: 1 to 86400 expected"},
      {{"--max-request-size=8", file}, "bad value '8' for --max-request-size: 64 to 2147483639 expected"},
      {{file, "--port"}, "option -p/--port needs a value"},
      {{"--quiet=1", file}, "option -q/--quiet takes no value"},
      {{"--verbose", file}, "unknown option '--verbose'"},
      {{"-x", file}, "unknown option '-x'"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(error);
    // The limit matters if a bad command line is accepted by mistake: the server would then run on
    // instead of exiting.
    auto result = RunProgram(ServerArgv(args), 10000);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tarnwick-server: " + error + " (see --help)\n");
  }
}

TEST_F(ServerCommandLineTest, HelpAndVersionGoToStandardOutput) {
  for (const std::string option : {"-V", "--version"}) {
    auto result = RunProgram(ServerArgv({option}), 10000);
    EXPECT_EQ(result.exit_code, 0) << option;
    EXPECT_EQ(result.out, std::string("tarnwick-server ") + TARNWICK_PROJECT_VERSION + "\n");
    EXPECT_EQ(result.err, "");
  }
  for (const std::string option : {"-h", "--help"}) {
    auto result = RunProgram(ServerArgv({option}), 10000);
    EXPECT_EQ(result.exit_code, 0) << option;
    // Searching backwards from position 0 can match only at the very start, so this tests how the
    // text begins.
    EXPECT_EQ(result.out.rfind("usage: tarnwick-server [OPTION]... [--] FILE\n", 0), 0u) << result.out;
    // Every option is listed in both forms.
    for (const char* listed :
         {"-b, --bind=", "-p, --port=", "-l, --level=", "-c, --max-connections=", "-t, --idle-timeout=", "-q, --quiet",
          "-h, --help", "-V, --version",
          "--threads=", "--backlog=", "--max-connections-per-address=", "--send-timeout=", "--request-timeout=",
          "--request-min-rate=", "--max-request-size=", "--max-objects=", "--log-rate=", "--connection-log-lines="})
      EXPECT_NE(result.out.find(listed), std::string::npos) << listed;
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(ServerCommandLineTest, EveryOptionFormServes) {
  // The forms covered are a value after '=', in the next argument or joined to the letter, letters
  // run together as in -qp0, options after the file, and '--', after which even '--port' is a file
  // name.
  const std::vector<std::string> cases[] = {
      {"--port=0", "served.db"},
      {"--port", "0", "served.db"},
      {"-p0", "served.db"},
      {"-p", "0", "served.db"},
      {"served.db", "-p", "0"},
      {"--bind=127.0.0.1", "--port=0", "--level=1", "--max-connections=2", "--idle-timeout=5", "--quiet", "served.db"},
      {"-b", "127.0.0.1", "-p", "0", "-l", "0", "-c", "2", "-t", "5", "-q", "served.db"},
      {"--port=0", "--threads=3", "--backlog=8", "--max-connections-per-address=3", "--send-timeout=2",
       "--request-timeout=1", "--request-min-rate=100", "--max-request-size=4096", "--max-objects=2", "--log-rate=5",
       "--connection-log-lines=1", "served.db"},
      {"-qp0", "served.db"},
      {"-p", "0", "--", "-served.db"},
      {"-p", "0", "--", "--port"},
  };
  // Relative names, so that a name starting with a dash is one.
  fs::copy_file(dir_ / "served.db", dir_ / "-served.db");
  fs::copy_file(dir_ / "served.db", dir_ / "--port");
  const fs::path before = fs::current_path();
  // The server inherits this working directory and finds the relative names in it. The old one is
  // put back after the loop, before TearDown removes this directory.
  fs::current_path(dir_);
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& arg : args) shown += arg + " ";
    SCOPED_TRACE(shown);
    ChildProcess server(ServerArgv(args));
    std::string port = server.ReadLine(10000);
    // An empty line means the server did not get as far as listening; its stderr is then collected
    // to show why.
    ASSERT_FALSE(port.empty()) << server.Wait(1000).err;
    ExpectGoodFetch(port);
    server.Signal(SIGTERM);
    auto result = server.Wait(10000);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  fs::current_path(before);
}

// The log of one run: an idle visit, a client's error reply with a forged
// line in it, a client vanishing mid-block, and a fetch.
TEST_F(ServerCommandLineTest, LogHasOneLinePerEventWhateverClientsSend) {
  ChildProcess server(ServerArgv({"--port", "0", (dir_ / "served.db").string()}));
  const std::string port = server.ReadLine(10000);
  ASSERT_FALSE(port.empty());

  Client idle(port);
  idle.Close();
  // Waiting for each visitor's last line before the next one connects keeps the visits apart in
  // the log.
  EXPECT_TRUE(server.AwaitStderr(idle.peer + " disconnected: closed by the client\n", 10000));

  Client forger(port);
  // The text tries to end its log line early and start one that looks genuine, then runs on far
  // past what the log keeps of a client's text.
  const std::string forged = "refused\n12:00:00 127.0.0.1:1 ReadDBFile: forged\r" + std::string(300, 'x');
  ASSERT_TRUE(WriteRawBlock(forger.fd, 0xDB01, Utf16Text(forged)));
  forger.Close();
  EXPECT_TRUE(server.AwaitStderr(forger.peer + " disconnected: closed by the client\n", 10000));

  Client vanishing(port);
  // The length is given because the third byte is a zero, at which a C string would end. Closing
  // after these three bytes must be logged as an error, unlike the idle client's close between
  // blocks.
  ASSERT_TRUE(WriteAll(vanishing.fd, "\x04\xDA\x00", 3));
  vanishing.Close();
  EXPECT_TRUE(server.AwaitStderr(vanishing.peer + " disconnected on error: Error reading from socket\n", 10000));

  ExpectGoodFetch(port);
  EXPECT_TRUE(server.AwaitStderr(" sent ", 10000));
  server.Signal(SIGTERM);
  auto result = server.Wait(10000);
  EXPECT_EQ(result.exit_code, 0);
  const std::string& log = result.err;

  // Every line starts with the time; the forged one is not among them.
  std::regex line("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z [^\r\n]*");
  size_t lines = 0;
  for (size_t start = 0; start < log.size(); ++lines) {
    size_t end = log.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string text = log.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    // The forged words may appear inside the line that reports the client's error, and nowhere
    // else.
    if (text.find(" sent an error: ") == std::string::npos) {
      EXPECT_EQ(text.find("forged"), std::string::npos) << text;
    }
    start = end + 1;
  }
  EXPECT_GE(lines, 10u) << log;
  // The log keeps 200 bytes counted before escaping. The forged text has 48 bytes before the x's,
  // with the line feed and carriage return as one byte each, so 200 - 48 = 152 x's stay and the
  // note gives 348 bytes in all.
  const std::string error_line = forger.peer + " sent an error: refused\\n12:00:00 127.0.0.1:1 ReadDBFile: forged\\r" +
                                 std::string(200 - (forged.size() - 300), 'x') + "... [cut, " +
                                 std::to_string(forged.size()) + " bytes in all]\n";
  EXPECT_NE(log.find(error_line), std::string::npos) << log;
  EXPECT_NE(log.find(idle.peer + " connected\n"), std::string::npos) << log;

  // The call's line: the payload's size, then the whole reply sent and the time it took.
  std::smatch call;
  ASSERT_TRUE(std::regex_search(log, call,
                                std::regex("127\\.0\\.0\\.1:[0-9]+ ReadDBFile: ([0-9]+) compressed bytes; "
                                           "sent ([0-9]+) bytes in [0-9]+\\.[0-9]{3} s\n")))
      << log;
  // The reply wraps the payload in its own headers, so the bytes sent must exceed the payload's.
  EXPECT_GT(std::stoll(call[2]), std::stoll(call[1]));
  EXPECT_NE(log.find("stopping on signal 15\n"), std::string::npos) << log;
}

TEST_F(ServerCommandLineTest, QuietLogsOnlyTheServersOwnLines) {
  ChildProcess server(ServerArgv({"--quiet", "--port=0", (dir_ / "served.db").string()}));
  const std::string port = server.ReadLine(10000);
  ASSERT_FALSE(port.empty());
  ExpectGoodFetch(port);
  {
    // The inner block's end closes the socket after three bytes. With --quiet there is no log line
    // to wait for; the fetch that follows shows that the server survived.
    Client vanishing(port);
    ASSERT_TRUE(WriteAll(vanishing.fd, "\x04\xDA\x00", 3));
  }
  ExpectGoodFetch(port);
  server.Signal(SIGTERM);
  auto result = server.Wait(10000);
  EXPECT_EQ(result.exit_code, 0);
  // Strips the time from the start of each line. The group keeps the line break that the match
  // consumed, so lines stay separate.
  std::string log =
      std::regex_replace(result.err, std::regex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z "), "$1");
  // The whole log is compared, so a single line about either fetch or the broken client would fail
  // the test.
  EXPECT_EQ(
      log, "serving " + (dir_ / "served.db").string() + " on 127.0.0.1:" + port + "\nstopping on signal 15\nstopped\n");
}

TEST_F(ServerCommandLineTest, FileThatCannotBeServedStopsTheStartWithOneLineAndStatusOne) {
  // No writer ever opens this FIFO. A server that opened it before checking its kind would hang
  // until RunProgram's limit.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {(dir_ / "missing.db").string(), "The database file cannot be read: No such file or directory"},
      {dir_.string(), "The database file is a directory, not a regular file"},
      {(dir_ / "fifo").string(), "The database file is a FIFO, not a regular file"},  // whose open would block
      {"/dev/zero", "The database file is a character device, not a regular file"},
  };
  for (const auto& [file, reason] : cases) {
    SCOPED_TRACE(file);
    auto result = RunProgram(ServerArgv({"--port=0", file}), 10000);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    std::string expected = "tarnwick-server: cannot serve '" + file + "': ";
    expected += reason;
    expected += '\n';
    EXPECT_EQ(result.err, expected);
  }
}

TEST_F(ServerCommandLineTest, FifoSwappedInFailsTheCallNotTheServerAndSignalsAreHandled) {
  ChildProcess server(ServerArgv({"--port=0", (dir_ / "served.db").string()}));
  const std::string port = server.ReadLine(10000);
  ASSERT_FALSE(port.empty());
  // The server has already passed its check at the start with a regular file, so the FIFO is first
  // met when a call reads the path again.
  fs::rename(dir_ / "served.db", dir_ / "kept.db");
  ASSERT_EQ(mkfifo((dir_ / "served.db").c_str(), 0600), 0);
  auto fetch = RunProgram({BuiltProgram("Tarnwick"), "127.0.0.1", port, (dir_ / "copy.db").string()}, 30000);
  EXPECT_EQ(fetch.exit_code, 1);
  EXPECT_EQ(fetch.out, "error: The database file is a FIFO, not a regular file\r\n");
  fs::remove(dir_ / "served.db");
  fs::rename(dir_ / "kept.db", dir_ / "served.db");
  // The same server process must serve the restored file, which shows that the failed call left
  // nothing stuck.
  ExpectGoodFetch(port);

  // A hangup (of the terminal it runs on, or from an operator) changes
  // nothing; SIGTERM stops it.
  server.Signal(SIGHUP);
  // Waiting for this line makes sure that the hangup has been handled before the fetch tests its
  // effect.
  EXPECT_TRUE(server.AwaitStderr("signal 1 (SIGHUP) ignored\n", 10000));
  ExpectGoodFetch(port);
  server.Signal(SIGTERM);
  auto result = server.Wait(10000);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.err.find("stopped\n"), std::string::npos) << result.err;
}

// Clients reconnecting over and over to send error replies: the log grows
// by the rate set for the whole server, whatever each connection's budget;
// what is dropped is counted, and the text keeps its characters.
TEST_F(ServerCommandLineTest, LogStaysWithinItsRateWhateverTheClients) {
  ChildProcess server(ServerArgv({"--port=0", "--log-rate=10", (dir_ / "served.db").string()}));
  const std::string port = server.ReadLine(10000);
  ASSERT_FALSE(port.empty());
  // Taken before the first client connects, so that the time measured covers every connection
  // line.
  const auto start = std::chrono::steady_clock::now();
  {
    // This client goes before the flood, while the rate still has room, so its line cannot be
    // among those dropped.
    Client first(port);
    // "café" in UTF-16: the last code unit is U+00E9.
    ASSERT_TRUE(WriteRawBlock(first.fd, 0xDB01, I32(8) + I32(4) + std::string("c\0a\0f\0\xE9\0", 8)));
  }
  EXPECT_TRUE(server.AwaitStderr(" sent an error: caf\xC3\xA9\n", 10000));
  std::vector<std::thread> flooders;
  flooders.reserve(4);
  // Four threads with 20 connections of 20 blocks each offer up to 1600 error lines, besides those
  // for connecting and leaving, against ten a second.
  for (int i = 0; i < 4; ++i) {
    flooders.emplace_back([&port] {
      for (int round = 0; round < 20; ++round) {
        Client client(port);
        for (int k = 0; k < 20; ++k) WriteRawBlock(client.fd, 0xDB01, Utf16Text("flood"));
      }
    });
  }
  for (auto& t : flooders) t.join();
  // The count of dropped lines is told within about a second.
  EXPECT_TRUE(server.AwaitStderr(" log lines dropped: more than the log rate\n", 10000));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server.Signal(SIGTERM);
  auto result = server.Wait(10000);
  EXPECT_EQ(result.exit_code, 0);
  size_t connection_lines = 0;
  // Counts lines in which a client's address directly follows the time. The server's own "serving"
  // line has its address later and is not counted.
  for (size_t at = 0; (at = result.err.find("Z 127.0.0.1:", at)) != std::string::npos; ++at) ++connection_lines;
  // One second's worth at the start, then ten a second.
  EXPECT_LE(connection_lines, static_cast<size_t>(10 + 10 * seconds + 1)) << result.err;
  // The lower bound makes sure that the limit thins the log out and does not silence it.
  EXPECT_GE(connection_lines, 10u);
}

}  // namespace
}  // namespace tarnwick::testing
