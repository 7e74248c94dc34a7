/*
 * Calls the receive command inside the test process and checks its exit code, its text on standard
 * output and what it leaves on disk. RunCommand builds the argument vector, points descriptor 1 at
 * a file in the test's temporary directory, and reads that file back once the descriptor is
 * restored. The runs here must all end with exit code 1: too few arguments, a port that is no
 * valid integer, or an opening that fails.
 */
#include "receiver/receive_command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/loopback_peer.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code;
  std::string out;  // everything written to standard output
};

// Runs the command with `args` after the program name, standard output
// redirected to a file for the duration.
Outcome RunCommand(const std::vector<std::string>& args, const fs::path& capture) {
  std::vector<std::string> words = {"Tarnwick"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, so `words` must not change from here on. The
  // closing null is not counted: three arguments give a count of 4 and five pointers.
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // Text still buffered from before would otherwise end up in the capture file.
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int file = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dup2(file, STDOUT_FILENO);
  int code = ReceiveCommand(static_cast<int>(words.size()), argv.data());
  // The command's buffered text has to leave while descriptor 1 is still the file, or the capture
  // would come out short.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);

  std::ifstream in(capture, std::ios::binary);
  return {code, std::string(std::istreambuf_iterator<char>(in), {})};
}

class ReceiveCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "receive_command_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so the name is known only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(ReceiveCommandTest, FewerThanThreeArgumentsPrintTheUsage) {
  const std::vector<std::vector<std::string>> cases = {{}, {"localhost"}, {"localhost", "211"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    Outcome outcome = RunCommand(args, dir_ / "stdout");
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.out, "error: not enough parameters\r\nusage: Tarnwick host port filename\r\n");
  }
}

TEST_F(ReceiveCommandTest, BadPortIsQuotedAsTypedAndNothingIsCreated) {
  const fs::path target = dir_ / "out.db";
  // The last one is one more than the largest 32-bit signed integer.
  for (const char* port : {"abc", "80 ", " 8o", "", "0x", "2147483648"}) {
    SCOPED_TRACE(port);
    // Arguments after the third change nothing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"localhost", port, target.string()},
          std::vector<std::string>{"localhost", port, target.string(), "extra", "more"}}) {
      Outcome outcome = RunCommand(args, dir_ / "stdout");
      EXPECT_EQ(outcome.exit_code, 1);
      EXPECT_EQ(outcome.out, std::string("error: '") + port + "' is not a valid integer value\r\n");
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST_F(ReceiveCommandTest, FailedOpeningCreatesNoFileAndLeavesAnExistingOneAlone) {
  const fs::path existing = dir_ / "existing.db";
  std::ofstream(existing) << "keep me";
  const fs::path fresh = dir_ / "fresh.db";
  const std::string port = std::to_string(testing::RefusingPort());
  for (const fs::path& target : {existing, fresh}) {
    SCOPED_TRACE(target);
    Outcome outcome = RunCommand({"127.0.0.1", port, target.string()}, dir_ / "stdout");
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_TRUE(outcome.out.starts_with("error: ")) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with("\r\n")) << outcome.out;
  }
  // Read after both runs, so neither may have touched it.
  std::ifstream in(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
}  // namespace tarnwick
