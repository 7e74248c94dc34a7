/*
 * Exercises TFileStream on real files, links, FIFOs, devices and mounts, mostly checking what the
 * target holds before and after Commit and that no stray file stays. Each test works in its own
 * temporary directory, made in SetUp and removed in TearDown. Cases that need an ordinary user's
 * rights run through Unprivileged, which forks when the process is root and brings back only a
 * string, so FailureMessage turns exceptions into text. Umask, signal handlers, TMPDIR, resource
 * limits and the quit request belong to the whole process, so they are put back for the tests that
 * follow.
 */
#include "receiver/file_stream.h"
#include "transport/quit_signal.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "protocol/exceptions.h"
#include "tests/support/expect_failure.h"
#include "transport/quit_signal_testing.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using TempFile = TFileStream::TempFile;

// Serves as both user and group id, in chown and when privileges are dropped.
constexpr uid_t kNobody = 65534;

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "file_stream_test.XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer of the string,
    // which afterwards holds the real path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // A quit request outlives the test that made it; left pending, it could interrupt streams in
    // the next one.
    ClearQuitRequest();
    fs::remove_all(dir_);
  }

  // A file that cannot be opened also gives an empty string, so tests that must tell missing from
  // empty check fs::exists or Entries as well.
  static std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Every name in `dir`, hidden ones included.
  static std::set<std::string> Entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
  }

  // mkdtemp creates it with mode 0700, so tests that go into it as another user widen the mode
  // first.
  fs::path dir_;
};

// Returns the message of the Exception that `action` raises, or an empty string when it raises
// none. Other exception types pass through.
std::string FailureMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

TEST_F(FileStreamTest, ARegularTargetChangesOnlyAtCommit) {
  for (TempFile form : {TempFile::kUnnamedWherePossible, TempFile::kHiddenName}) {
    for (bool existing : {false, true}) {
      for (bool commit : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "hidden " << (form == TempFile::kHiddenName) << " existing " << existing
                                          << " commit " << commit);
        const fs::path target = dir_ / "out.db";
        fs::remove(target);
        // The temporary ofstream is destroyed at the end of the statement, so the old content is
        // on disk before the stream opens the target.
        if (existing) std::ofstream(target) << "old content";
        {
          // The inner scope makes the destructor run before the checks below, so a stream dropped
          // without Commit is tested too.
          TFileStream stream(target.string(), QuitCancellation(), form);
          EXPECT_FALSE(stream.WritesDirectly());
          stream.WriteBuffer("abcdef", 6);
          EXPECT_EQ(stream.Position(), 6);
          EXPECT_EQ(fs::exists(target), existing) << "nothing shows before the commit";
          if (existing) {
            EXPECT_EQ(Contents(target), "old content");
          }
          if (commit) stream.Commit();
        }
        if (commit) {
          EXPECT_EQ(Contents(target), "abcdef");
        } else if (existing) {
          EXPECT_EQ(Contents(target), "old content");
        }
        // The target is listed if it was committed or was there before. With neither, the
        // directory must be empty.
        EXPECT_EQ(Entries(dir_), (commit || existing ? std::set<std::string>{"out.db"} : std::set<std::string>{}))
            << "no temporary file stays";
      }
    }
  }
}

TEST_F(FileStreamTest, AnExistingTargetKeepsItsModeAndOwnerAndANewOneGets0666LessUmask) {
  const bool root = geteuid() == 0;
  // A new file should get 0666 with the bits of 027 cleared, which is 0640.
  mode_t old_umask = umask(027);
  for (TempFile form : {TempFile::kUnnamedWherePossible, TempFile::kHiddenName}) {
    SCOPED_TRACE(form == TempFile::kHiddenName ? "hidden" : "unnamed");
    std::ofstream(dir_ / "existing.db") << "old";
    // 0604 grants others a read bit that the umask 027 would clear (0604 would become 0600), so
    // finding 0604 later shows that the umask was not applied to the replaced file.
    fs::permissions(dir_ / "existing.db", fs::perms(0604));
    // Only root can hand a file to someone else.
    if (root) {
      ASSERT_EQ(chown((dir_ / "existing.db").c_str(), kNobody, kNobody), 0);
    }
    for (const char* name : {"new.db", "existing.db"}) {
      TFileStream stream((dir_ / name).string(), QuitCancellation(), form);
      stream.WriteBuffer("x", 1);
      stream.Commit();
    }
    EXPECT_EQ(fs::status(dir_ / "new.db").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(dir_ / "existing.db").permissions(), fs::perms(0604));
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "existing.db").c_str(), &st), 0);
    if (root) {
      EXPECT_EQ(st.st_uid, kNobody);
      EXPECT_EQ(st.st_gid, kNobody);
    }
    EXPECT_EQ(Contents(dir_ / "existing.db"), "x");
    // Both files go, so that the second form again meets one new and one existing target.
    fs::remove(dir_ / "new.db");
    fs::remove(dir_ / "existing.db");
  }
  umask(old_umask);
}

TEST_F(FileStreamTest, SymbolicLinksStayAndWhatTheyNameIsReplaced) {
  fs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "real.db") << "old";
  // From `sub`, "../real.db" is the file in dir_. Resolved against dir_ or the current directory
  // instead, it would name another place.
  fs::create_symlink("../real.db", dir_ / "sub" / "link");  // relative to the link's own directory
  fs::create_symlink("sub/link", dir_ / "chain");
  fs::create_symlink("missing.db", dir_ / "dangling");
  for (const char* name : {"chain", "dangling"}) {
    TFileStream stream((dir_ / name).string(), QuitCancellation());
    // Each stream writes the name it was opened by, so the content shows which link led to which
    // file.
    stream.WriteBuffer(name, static_cast<int32_t>(std::string(name).size()));
    stream.Commit();
  }
  EXPECT_EQ(Contents(dir_ / "real.db"), "chain");
  EXPECT_EQ(Contents(dir_ / "missing.db"), "dangling");
  for (const fs::path& link : {dir_ / "chain", dir_ / "sub" / "link", dir_ / "dangling"}) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  }
  // The exact listings also show that no temporary file stays beside the links or the files they
  // name.
  EXPECT_EQ(Entries(dir_), (std::set<std::string>{"sub", "real.db", "chain", "dangling", "missing.db"}));
  EXPECT_EQ(Entries(dir_ / "sub"), (std::set<std::string>{"link"}));
}

TEST_F(FileStreamTest, TargetsThatAreNoRegularFileAreWrittenDirectly) {
  struct sigaction ignore {
  }, previous{};
  // By default, writing to a pipe without a reader kills the process through SIGPIPE. Ignored, the
  // write fails with an error that the stream can report.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  TFileStream null("/dev/null", QuitCancellation());
  EXPECT_TRUE(null.WritesDirectly());
  null.WriteBuffer("abc", 3);
  null.Commit();

  // A device that is always full takes nothing.
  TFileStream full("/dev/full", QuitCancellation());
  // Write reports the shortfall as a count of 0, while WriteBuffer turns the same shortfall into
  // EWriteError.
  EXPECT_EQ(full.Write("abc", 3), 0);
  testing::ExpectFailure<EWriteError>([&] { full.WriteBuffer("abc", 3); }, "Stream write error");

  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A non-blocking open for reading succeeds at once without a writer, and with this reader in
  // place the stream's own open has nothing to wait for.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    TFileStream stream(fifo.string(), QuitCancellation());
    EXPECT_TRUE(stream.WritesDirectly());
    stream.WriteBuffer("abc", 3);
    char buffer[8];
    EXPECT_EQ(read(reader, buffer, sizeof buffer), 3);
    // Once the reader has gone, writes come up short instead of blocking:
    // the stream holds no read end of its own.
    close(reader);
    EXPECT_EQ(stream.Write("abc", 3), 0);
    testing::ExpectFailure<EWriteError>([&] { stream.WriteBuffer("abc", 3); }, "Stream write error");
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(FileStreamTest, AFifoIsOpenedOnceItsReaderComes) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Whichever end opens first waits for the other.
  std::thread reader([&] {
    int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[64];
    // read returns 0 only once the writing end is closed, which ends the loop.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
    close(fd);
  });
  {
    // The stream's scope must close before the join below: a writing end still open would keep the
    // reader's loop, and so the join, waiting.
    TFileStream stream(fifo.string(), QuitCancellation());
    stream.WriteBuffer("hello", 5);
    stream.Commit();
  }
  reader.join();
  EXPECT_EQ(received, "hello");
}

TEST_F(FileStreamTest, AQuitEndsTheWaitForAFifoReaderAndForRoom) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The request is already pending when the constructor meets a FIFO without a reader, so it must
  // fail instead of waiting for one.
  RequestQuit(SIGTERM);
  EXPECT_EQ(FailureMessage([&] { TFileStream stream(fifo.string(), QuitCancellation()); }), "Interrupted by SIGTERM");
  // Without this the stream opened below would still meet the first request.
  ClearQuitRequest();

  // A reader that stays but reads nothing: the write waits once the pipe is full.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int capacity = fcntl(reader, F_GETPIPE_SZ);
  TFileStream stream(fifo.string(), QuitCancellation());
  std::thread quitter([&] {
    // The deadline keeps a writer that stalls early from hanging the test; the quit is requested
    // in either case, so the main thread is released.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int queued = 0;
    // FIONREAD gives the bytes queued in the pipe. Once they reach the capacity, the writer has no
    // room left and has to wait.
    while (ioctl(reader, FIONREAD, &queued) == 0 && queued < capacity && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(queued, capacity) << "the writer never filled the pipe";
    RequestQuit(SIGINT);
  });
  // Nothing is read, so four times the capacity cannot fit: with a pipe of 65536 bytes, 196608 of
  // the 262144 stay unwritten.
  std::string data(static_cast<size_t>(capacity) * 4, 'x');
  EXPECT_EQ(FailureMessage([&] { stream.WriteBuffer(data.data(), static_cast<int32_t>(data.size())); }),
            "Interrupted by SIGINT");
  // The thread polls `reader`, so it has to finish before the descriptor is closed.
  quitter.join();
  close(reader);
}

TEST_F(FileStreamTest, CreateFailureNamesTheAbsolutePathAndTheSystemReason) {
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    std::string name;  // relative to the current directory unless absolute
    fs::path shown;
    const char* reason;
  };
  // The expected message joins this to the current directory without tidying it, so the ".." parts
  // stay in the path shown.
  fs::path relative = fs::relative(dir_ / "missing" / "out.db");
  // One byte longer than the longest name allowed.
  const std::string long_name(NAME_MAX + 1, 'n');
  const Case cases[] = {
      {(dir_ / "missing" / "out.db").string(), dir_ / "missing" / "out.db", "No such file or directory"},
      {relative.string(), fs::current_path() / relative, "No such file or directory"},
      {dir_.string(), dir_, "Is a directory"},
      {(dir_ / "file" / "out.db").string(), dir_ / "file" / "out.db", "Not a directory"},
      {(dir_ / long_name).string(), dir_ / long_name, "File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor alone must raise the failure; nothing is written or committed here.
    testing::ExpectFailure<EFCreateError>([&] { TFileStream stream(c.name, QuitCancellation()); },
                                          "Cannot create file \"" + c.shown.string() + "\". " + c.reason);
  }
  // Only the file made at the top remains, so the failed attempts created nothing.
  EXPECT_EQ(Entries(dir_), (std::set<std::string>{"file"}));
}

// Runs `body` without the privileges that let root write anywhere: as
// nobody in a child process when we are root. Returns what `body` returns,
// or nothing when privileges cannot be dropped.
std::optional<std::string> Unprivileged(const std::function<std::string()>& body) {
  // An ordinary user already lacks root's rights, so no child is needed and `body` runs in this
  // process.
  if (geteuid() != 0) return body();
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    // The order matters: changing groups needs root's privileges, so setuid, which gives them up,
    // comes last.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    std::string result = body();
    // An empty result writes 0 bytes, which is not an error, so the caller receives an empty
    // string and not nullopt.
    if (write(out[1], result.data(), result.size()) < 0) _exit(3);
    // _exit skips the exit handlers and stream flushing inherited from the parent, and keeps the
    // child from running on into the rest of the tests.
    _exit(0);
  }
  // The parent's copy of the writing end must be closed, or the read loop below would never see
  // the end of the data.
  close(out[1]);
  std::string result;
  char buffer[512];
  // Reading comes before waitpid because a child whose result exceeds the pipe's capacity blocks
  // in write until someone reads.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return result;
}

TEST_F(FileStreamTest, TargetsWeMayNotWriteAreReportedAndAFileInALockedDirectoryIsStagedThenCopiedIn) {
  // Lets nobody pass through the directory, which mkdtemp made with mode 0700.
  fs::permissions(dir_, fs::perms(0755));
  std::ofstream(dir_ / "readonly.db") << "old";
  fs::permissions(dir_ / "readonly.db", fs::perms(0444));
  fs::create_directory(dir_ / "locked");
  std::ofstream(dir_ / "locked" / "writable.db") << "old content";
  fs::permissions(dir_ / "locked" / "writable.db", fs::perms(0666));
  // Without write permission on the directory no file can be created or renamed in it, though
  // writable.db itself can still be opened for writing. This is what forces staging elsewhere.
  fs::permissions(dir_ / "locked", fs::perms(0555));
  // The staging area, empty again once the stream is gone.
  fs::create_directory(dir_ / "stage");
  // The usual mode of a shared temporary directory, so the unprivileged child can create files
  // there.
  fs::permissions(dir_ / "stage", fs::perms(01777));
  // Set before the fork in Unprivileged, so the child inherits it.
  setenv("TMPDIR", (dir_ / "stage").c_str(), 1);

  struct Case {
    fs::path target;
    bool commit;
    std::string outcome;
    std::string content_after;
  };
  // The two cases on writable.db share one file, so the one without a commit comes first, while
  // the old content is still there.
  const Case cases[] = {
      {dir_ / "readonly.db", true, "Cannot create file \"" + (dir_ / "readonly.db").string() + "\". Permission denied",
       "old"},
      {dir_ / "new.db", true, "Cannot create file \"" + (dir_ / "new.db").string() + "\". Permission denied", ""},
      {dir_ / "locked" / "writable.db", false, "staged", "old content"},
      {dir_ / "locked" / "writable.db", true, "staged", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << " commit " << c.commit);
    // Checks in here throw instead of using EXPECT, since a failure recorded in a forked child
    // would not reach the parent. The message comes back as the outcome and fails the comparison
    // below.
    std::optional<std::string> outcome = Unprivileged([&] {
      std::string message = FailureMessage([&] {
        TFileStream stream(c.target.string(), QuitCancellation());
        stream.WriteBuffer("new", 3);
        if (!stream.Staged()) throw Exception("not staged");
        if (Contents(c.target) != "old content") throw Exception("written before the commit");
        if (c.commit) stream.Commit();
      });
      return message.empty() ? "staged" : message;
    });
    if (!outcome) GTEST_SKIP() << "cannot drop root's privileges here";
    EXPECT_EQ(*outcome, c.outcome);
    // An empty content_after means that there is no content to compare.
    if (!c.content_after.empty()) {
      EXPECT_EQ(Contents(c.target), c.content_after);
    }
    EXPECT_EQ(Entries(dir_ / "stage"), std::set<std::string>{});
  }
  unsetenv("TMPDIR");
  EXPECT_FALSE(fs::exists(dir_ / "new.db"));
  EXPECT_EQ(Entries(dir_ / "locked"), (std::set<std::string>{"writable.db"}));
  // An ordinary user could not delete writable.db from a directory without write permission, so
  // TearDown needs this.
  fs::permissions(dir_ / "locked", fs::perms(0755));
}

// A tmpfs of `bytes` at `at`, unmounted with the object; Mounted() is false
// where this process may not mount.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& at, size_t bytes) : at_(at) {
    fs::create_directories(at);
    // Mode 1777 lets an unprivileged process create files in the mount; the size sets the point
    // where writes run out of space.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    // MNT_DETACH takes the mount out of the tree even while something still uses it, so TearDown
    // can remove the directory.
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same place a second time.
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(FileStreamTest, AStagingAreaTooSmallSaysSoAndLeavesTheTarget) {
  SmallFileSystem small(dir_ / "stage", size_t{64} * 1024);
  if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  fs::permissions(dir_, fs::perms(0755));
  fs::create_directory(dir_ / "locked");
  std::ofstream(dir_ / "locked" / "writable.db") << "old content";
  fs::permissions(dir_ / "locked" / "writable.db", fs::perms(0666));
  fs::permissions(dir_ / "locked", fs::perms(0555));
  setenv("TMPDIR", (dir_ / "stage").c_str(), 1);
  std::optional<std::string> outcome = Unprivileged([&] {
    return FailureMessage([&] {
      TFileStream stream((dir_ / "locked" / "writable.db").string(), QuitCancellation());
      // 1 MiB against a staging area of 64 KiB, so the data cannot fit.
      std::string data(1 << 20, 'x');
      stream.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
      stream.Commit();
    });
  });
  unsetenv("TMPDIR");
  fs::permissions(dir_ / "locked", fs::perms(0755));
  if (!outcome) GTEST_SKIP() << "cannot drop root's privileges here";
  EXPECT_EQ(*outcome, "Stream write error: no room to stage \"" + (dir_ / "locked" / "writable.db").string() +
                          "\" in " + (dir_ / "stage").string() +
                          " (No space left on device); set TMPDIR to a directory with room");
  EXPECT_EQ(Contents(dir_ / "locked" / "writable.db"), "old content");
  EXPECT_EQ(Entries(dir_ / "stage"), std::set<std::string>{});
}

TEST_F(FileStreamTest, ABindMountedTargetIsCopiedIntoAtCommit) {
  std::ofstream(dir_ / "source.db") << "old content";
  // A bind mount of a file needs an existing file to sit on.
  std::ofstream(dir_ / "bound.db") << "";
  if (mount((dir_ / "source.db").c_str(), (dir_ / "bound.db").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here";
  }
  // The run without a commit comes first, because the commit replaces the old content for good.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "no commit");
    TFileStream stream((dir_ / "bound.db").string(), QuitCancellation());
    stream.WriteBuffer("new", 3);
    if (commit) stream.Commit();
    // Read while the stream still exists, so the new content must be in place when Commit returns,
    // not only after destruction.
    EXPECT_EQ(Contents(dir_ / "bound.db"), commit ? "new" : "old content");
  }
  // A mount point cannot be deleted, so it has to go before TearDown.
  umount2((dir_ / "bound.db").c_str(), MNT_DETACH);
  // A mount point cannot be replaced by a rename, so the bytes have to be written into the mounted
  // file, which is source.db itself.
  EXPECT_EQ(Contents(dir_ / "source.db"), "new");
  EXPECT_EQ(Entries(dir_), (std::set<std::string>{"source.db", "bound.db"}));
}

TEST_F(FileStreamTest, HiddenNamesAreShortAndCutBetweenCharacters) {
  // "é" is 2 bytes, "€" 3, "𝄞" 4: cuts at every offset within a character.
  struct Case {
    const char* name;
    std::string target;
  };
  // `prefix`, then `piece` as often as fits in `bytes` in all.
  auto repeat = [](std::string s, const std::string& piece, size_t bytes) {
    while (s.size() + piece.size() <= bytes) s += piece;
    return s;
  };
  // With NAME_MAX at 255, the two-byte name has 127 characters (254 bytes) and the three-byte one
  // 1 + 84 * 3 = 253 bytes. The prefixes shift where characters start, so a fixed cut falls at
  // different offsets within them.
  const Case cases[] = {
      {"short", "a.db"},
      {"ascii at the limit", std::string(NAME_MAX, 'n')},
      {"two-byte characters", repeat("", "\xC3\xA9", NAME_MAX)},
      {"three-byte characters", repeat("x", "\xE2\x82\xAC", NAME_MAX)},
      {"four-byte characters", repeat("xy", "\xF0\x9D\x84\x9E", NAME_MAX)},
      {"four-byte characters, shifted", repeat("xyz", "\xF0\x9D\x84\x9E", NAME_MAX)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / c.target;
    TFileStream stream(target.string(), QuitCancellation(), TempFile::kHiddenName);
    stream.WriteBuffer("abc", 3);
    std::set<std::string> entries = Entries(dir_);
    // Before the commit the hidden file is the only entry, so its name can be read from the
    // listing.
    ASSERT_EQ(entries.size(), 1u);
    const std::string hidden = *entries.begin();
    EXPECT_LE(hidden.size(), 40u);
    // Drops the first character and the last 7. At most 40 bytes in all leave a stem of at most
    // 32, which must be the start of the target's name.
    const std::string stem = hidden.substr(1, hidden.size() - 8);
    EXPECT_EQ(c.target.compare(0, stem.size(), stem), 0) << hidden;
    // UTF-8 continuation bytes have the form 10xxxxxx. If the first byte left out is one, as 0xA9
    // of "é" is (0xA9 & 0xC0 = 0x80), the cut split a character.
    EXPECT_TRUE(stem.size() == c.target.size() || (static_cast<unsigned char>(c.target[stem.size()]) & 0xC0) != 0x80)
        << "cut inside a character: " << hidden;
    stream.Commit();
    EXPECT_EQ(Contents(target), "abc");
    EXPECT_EQ(Entries(dir_), std::set<std::string>{c.target});
    fs::remove(target);
  }
}

TEST_F(FileStreamTest, ANameThatCannotBeTakenAtCommitLeavesNothingBehind) {
  for (TempFile form : {TempFile::kUnnamedWherePossible, TempFile::kHiddenName}) {
    SCOPED_TRACE(form == TempFile::kHiddenName ? "hidden" : "unnamed");
    const fs::path target = dir_ / "out.db";
    TFileStream stream(target.string(), QuitCancellation(), form);
    stream.WriteBuffer("abc", 3);
    // Meanwhile a directory has taken the name.
    fs::create_directories(target / "inside");
    testing::ExpectFailure<EFCreateError>([&] { stream.Commit(); },
                                          "Cannot create file \"" + target.string() + "\". Is a directory");
    // Checked while the stream is still alive, so the failed Commit itself must have removed the
    // temporary file.
    EXPECT_EQ(Entries(dir_), (std::set<std::string>{"out.db"}));
    EXPECT_TRUE(fs::is_directory(target));
    fs::remove_all(target);
  }
}

TEST_F(FileStreamTest, AFileSizeLimitCutsAWriteShort) {
  struct sigaction ignore {
  }, previous{};
  // By default SIGXFSZ kills a process that writes past its file size limit. Ignored, the write
  // comes up short or fails instead.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  // Only the soft limit is lowered, so the old value can be restored without privileges.
  limited.rlim_cur = 1000;
  setrlimit(RLIMIT_FSIZE, &limited);
  int32_t taken;
  {
    TFileStream stream((dir_ / "limited.db").string(), QuitCancellation());
    std::string data(4096, 'x');
    // The file may grow to 1000 bytes, so of the 4096 offered only the first 1000 are taken, and
    // Write returns that count instead of raising.
    taken = stream.Write(data.data(), 4096);
  }
  // The limit covers every file the process writes, so it is lifted before the checks, whose
  // reports may themselves go to a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(taken, 1000);
  EXPECT_FALSE(fs::exists(dir_ / "limited.db")) << "never committed";
}

}  // namespace
}  // namespace tarnwick
