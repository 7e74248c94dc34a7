#include "receiver/file_stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "protocol/exceptions.h"
#include "tests/receiver/expect_failure.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "file_stream_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(FileStreamTest, CutsAnExistingFileAndReadsBackWhatWasWritten) {
  fs::path path = dir_ / "out.db";
  std::ofstream(path) << "old content that must go";
  {
    TFileStream stream(path.string());
    EXPECT_EQ(fs::file_size(path), 0u);
    stream.WriteBuffer("abcdef", 6);
    EXPECT_EQ(stream.Position(), 6);
    EXPECT_EQ(stream.Size(), 6);
    stream.SetPosition(2);
    char buffer[8] = {};
    EXPECT_EQ(stream.Read(buffer, 8), 4);
    EXPECT_EQ(std::string(buffer, 4), "cdef");
  }
  EXPECT_EQ(Contents(path), "abcdef");
}

TEST_F(FileStreamTest, NewFileGetsMode0666LessUmask) {
  mode_t old = umask(027);
  { TFileStream stream((dir_ / "new.db").string()); }
  umask(old);
  EXPECT_EQ(fs::status(dir_ / "new.db").permissions(), fs::perms(0640));
}

TEST_F(FileStreamTest, CreateFailureNamesTheAbsolutePathAndTheSystemReason) {
  struct Case {
    std::string name;  // relative to the current directory unless absolute
    fs::path shown;
    const char* reason;
  };
  fs::path relative = fs::relative(dir_ / "missing" / "out.db");
  const Case cases[] = {
      {(dir_ / "missing" / "out.db").string(), dir_ / "missing" / "out.db", "No such file or directory"},
      {relative.string(), fs::current_path() / relative, "No such file or directory"},
      {dir_.string(), dir_, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ExpectFailure<EFCreateError>([&] { TFileStream stream(c.name); },
                                          "Cannot create file \"" + c.shown.string() + "\". " + c.reason);
  }
}

TEST_F(FileStreamTest, WriteReportsWhatTheFileTook) {
  // A device that is always full takes nothing.
  TFileStream full("/dev/full");
  EXPECT_EQ(full.Write("abc", 3), 0);
  testing::ExpectFailure<EWriteError>([&] { full.WriteBuffer("abc", 3); }, "Stream write error");

  // A file size limit cuts a write short part-way.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &limited);
  int32_t taken;
  {
    TFileStream stream((dir_ / "limited.db").string());
    std::string data(4096, 'x');
    taken = stream.Write(data.data(), 4096);
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(taken, 1000);
  EXPECT_EQ(fs::file_size(dir_ / "limited.db"), 1000u);
}

}  // namespace
}  // namespace tarnwick
