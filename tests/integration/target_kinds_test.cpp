// Every kind of output target against every failure that can come after the
// call has returned: the real Tarnwick binary, a scripted server, and the
// target and its directory looked at afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/file_contents.h"
#include "support/open_files.h"
#include "support/scripted_peer.h"
#include "support/wait_until.h"
#include "support/zlib_compress.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Runs the real tool against a scripted server and compares the target, its directory and the
// staging directory with what they were before. RunCell sets up one pair of target kind and
// failure, times the server and the signal through two promises, checks the outcome and clears up
// for the next pair. TargetAccessTest builds on the same directories and mounts, and keeps lists
// of servers and tools so that fetches can overlap or wait on a lock. What the machine cannot
// provide, such as mounts, access lists or root, comes back as a reason and is printed as skipped
// or skips the test.
constexpr uid_t kNobody = 65534;

// Several megabytes compressed, so the reply is unpacked while it arrives.
const std::string kContent = [] {
  // 6 MiB of values from 0 to 63: six bits a byte deflate to about three quarters, some 4.5 MiB.
  // The fixed seed gives the same bytes on each run.
  std::string s(6 << 20, '\0');
  uint32_t x = 4321;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // The value is taken from the high bits because the low bits of such a generator repeat after
    // short cycles.
    c = static_cast<char>(x >> 24 & 0x3F);
  }
  return s;
}();

// The body repeats the payload's size: for 10 bytes it carries 10, then 9 as n - 1, then 10 again
// just before the payload. The outer header holds the size of the whole body, so the body is built
// first.
std::string InvokeReplyBlock(const std::string& payload) {
  const auto n = static_cast<int32_t>(payload.size());
  const std::string body =
      ValueI4(0) + I32(0x4003) + I32(n) + I32(0x2011) + I32(1) + I32(0) + I32(n - 1) + I32(n) + payload;
  return I32(0xDB02) + I32(static_cast<int32_t>(body.size())) + body;
}

// Built at start-up from kContent, which must stay above it: constants of one file are initialised
// in the order they are written. Being static, the replies outlive the server scripts that refer
// to them.
const std::string kGoodReply = InvokeReplyBlock(Deflate(kContent));
const std::string kDamagedReply = [] {
  std::string payload = Deflate(kContent);
  // Inverts 16 bytes three quarters of the way in; in a payload of 1000 bytes these would be 750
  // to 765. No length changes, so the block still reads as whole and only inflating it can show
  // the damage.
  for (size_t i = payload.size() * 3 / 4; i < payload.size() * 3 / 4 + 16; ++i)
    payload[i] = static_cast<char>(~payload[i]);
  return InvokeReplyBlock(payload);
}();

// An honest server up to the invoke, answered by `answer`.
ScriptedPeer::Script Server(const std::function<void(int)>& answer) {
  // The callback is copied into the script, which runs after this function has returned. If one of
  // the three exchanges fails, the script ends without calling it.
  return [answer](int fd) {
    int32_t signature;
    std::string body;
    if (!ReadRawBlock(fd, &signature, &body) || !WriteRawBlock(fd, 0xDB04, I32(9) + I32(0))) return;
    if (!ReadRawBlock(fd, &signature, &body) || !WriteRawBlock(fd, 0xDB03, ValueI4(0) + ValueI4(1))) return;
    if (!ReadRawBlock(fd, &signature, &body)) return;
    answer(fd);
  };
}

// The order matters: KindName uses the value as an index into its table.
enum class Kind { kNew, kExisting, kSymlink, kInPlace, kBindMount, kFifo };
// The order matters twice: FailureName and the expected error lines in RunCell are both indexed by
// this value.
enum class Failure { kCutMidBody, kDamaged, kSigterm, kSighup, kFullDisk };

const char* KindName(Kind k) {
  static const char* const kNames[] = {"new file", "existing file", "symlink", "in place", "bind mount", "FIFO"};
  return kNames[static_cast<int>(k)];
}
const char* FailureName(Failure f) {
  static const char* const kNames[] = {"cut mid-body", "damaged stream", "SIGTERM", "SIGHUP", "full disk"};
  return kNames[static_cast<int>(f)];
}

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  // Lists one level only and by name; the set's own order makes the result independent of the
  // order the directory gives.
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Waits (20 s at most) until process `pid` has a file under `dir` open.
bool HasFileOpenUnder(pid_t pid, const fs::path& dir) {
  return WaitUntil([&] { return SizeOfFileOpenUnder(pid, dir).has_value(); }, std::chrono::seconds(20));
}

class TargetKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tarnwick-kinds-" + std::to_string(getpid()));
    fs::create_directories(root_);
    // Set explicitly so that, whatever the umask, the unprivileged user some cases run as can
    // reach the directories below.
    fs::permissions(root_, fs::perms(0755));
  }
  void TearDown() override {
    // Goes backwards because a later mount may lie inside an earlier one, and comes before
    // remove_all, which would otherwise walk into mounted file systems. MNT_DETACH lets go even of
    // a mount still in use.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    fs::remove_all(root_);
  }

  bool Mount(const char* source, const fs::path& at, const char* type, unsigned long flags, const char* options) {
    if (mount(source, at.c_str(), type, flags, options) != 0) return false;
    // Only mounts that succeeded are recorded, so clearing up never detaches something this test
    // did not mount.
    mounts_.push_back(at);
    return true;
  }
  void UnmountAll() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    // Emptied so that neither the next cell nor TearDown detaches the same paths again.
    mounts_.clear();
  }

  // Runs one cell of the table; a reason to skip it, or nothing.
  std::optional<std::string> RunCell(Kind kind, Failure failure);

  fs::path root_;
  std::vector<fs::path> mounts_;
};

// Expects "target" and "stage" to be absent. On success it removes both itself; when it returns a
// reason, the caller must unmount and remove what was set up so far.
std::optional<std::string> TargetKindsTest::RunCell(Kind kind, Failure failure) {
  const bool root = geteuid() == 0;
  const fs::path dir = root_ / "target";   // the target's directory
  const fs::path stage = root_ / "stage";  // the tool's TMPDIR
  fs::create_directories(dir);
  fs::create_directories(stage);
  // Open to all with the sticky bit, like /tmp, since the tool may run as another user and must
  // still be able to stage there.
  fs::permissions(stage, fs::perms(01777));
  if (failure == Failure::kFullDisk) {
    if (kind == Kind::kFifo) return "a FIFO has no disk";
    // 1 MiB cannot hold the 6 MiB of content. The mount comes before the files are made, so the
    // neighbour and the target lie on the small disk.
    if (!Mount("tmpfs", dir, "tmpfs", 0, "size=1m,mode=0755")) return "cannot mount a small tmpfs";
  }
  std::ofstream(dir / "neighbour.txt") << "stays";
  fs::path target;
  std::set<std::string> names = {"neighbour.txt"};
  fs::path content_of;  // the file whose content must stay "keep"
  switch (kind) {
    case Kind::kNew:
      target = dir / "new.db";
      break;
    case Kind::kExisting:
      target = content_of = dir / "existing.db";
      std::ofstream(target) << "keep";
      names.insert("existing.db");
      break;
    case Kind::kSymlink:
      // The kept content is watched in the file behind the link; that the link itself is still a
      // link is checked at the end.
      content_of = dir / "real.db";
      std::ofstream(content_of) << "keep";
      fs::create_symlink("real.db", dir / "link.db");
      target = dir / "link.db";
      names.insert({"real.db", "link.db"});
      break;
    case Kind::kInPlace:
      fs::create_directory(dir / "locked");
      target = content_of = dir / "locked" / "in_place.db";
      std::ofstream(target) << "keep";
      // The file may be written by anyone while its directory takes no new entries, so a new file
      // cannot be put in the target's place. The mode is set explicitly because the umask would
      // remove write bits, and the directory is closed last because the file must first be created
      // in it.
      fs::permissions(target, fs::perms(0666));
      fs::permissions(dir / "locked", fs::perms(0555));
      names.insert("locked");
      break;
    case Kind::kBindMount:
      // The source lies outside the watched directory and so does not appear among its entries. A
      // file that is a mount point cannot be replaced by a rename, so this target has to be
      // written through.
      std::ofstream(root_ / "bound_source.db") << "keep";
      target = content_of = dir / "bound.db";
      std::ofstream(target) << "";
      if (!Mount((root_ / "bound_source.db").c_str(), target, nullptr, MS_BIND, nullptr)) return "cannot bind-mount";
      names.insert("bound.db");
      break;
    case Kind::kFifo:
      target = dir / "fifo";
      mkfifo(target.c_str(), 0600);
      names.insert("fifo");
      break;
  }

  // The FIFO's reader takes what comes.
  std::string received;
  std::thread reader;
  if (kind == Kind::kFifo) {
    // Opening a FIFO for reading blocks until a writer comes, so it needs a thread of its own. The
    // loop ends when the last writer closes. The main thread looks at the received bytes only
    // after the join, so no lock is needed.
    reader = std::thread([&] {
      int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[65536];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
      close(fd);
    });
  }

  const bool signalled = failure == Failure::kSigterm || failure == Failure::kSighup;
  // Two steps keep both sides in order: the first promise tells the test that the server has sent
  // its part, the second tells the server that the signal has gone out.
  std::promise<void> part_sent;
  std::promise<void> signal_sent;
  std::shared_future<void> signal_done = signal_sent.get_future().share();
  ScriptedPeer peer(Server([&](int fd) {
    const std::string& reply = failure == Failure::kDamaged ? kDamagedReply : kGoodReply;
    // These two failures arise in the tool, so the whole reply is offered. The write may end early
    // if the tool gives up first; the promise is kept either way.
    if (failure == Failure::kDamaged || failure == Failure::kFullDisk) {
      WriteAll(fd, reply.data(), reply.size());
      part_sent.set_value();
      return;
    }
    WriteAll(fd, reply.data(), reply.size() / 3);
    part_sent.set_value();
    // For the cut, the script ends here with two thirds of the reply unsent.
    if (!signalled) return;
    signal_done.wait();
    char byte;
    // Holds the connection open until the tool closes its end. If the server left first, the tool
    // could report a read error instead of the signal.
    while (recv(fd, &byte, 1, 0) > 0) {
    }  // the rest never comes
  }));
  // env and setpriv replace themselves with the command they run, so the process id stays the same
  // and signals reach the tool itself.
  std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + stage.string()};
  // A directory closed to us needs a user whom the directory's mode binds.
  if (kind == Kind::kInPlace && root) {
    // Leaving at this point is possible because only the FIFO kind starts the reader thread;
    // destroying a std::thread not yet joined would end the whole program.
    if (!fs::exists("/usr/bin/setpriv")) return "no setpriv to drop root's privileges";
    const std::string nobody = std::to_string(kNobody);
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups"});
  }
  argv.insert(argv.end(), {BuiltProgram("Tarnwick"), "127.0.0.1", std::to_string(peer.Port()), target.string()});
  ChildProcess tool(argv);
  EXPECT_EQ(part_sent.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  if (signalled) {
    // Unpacking has begun once the output (or its staging file) is open.
    EXPECT_TRUE(HasFileOpenUnder(tool.Pid(), root_));
    tool.Signal(failure == Failure::kSigterm ? SIGTERM : SIGHUP);
  }
  // Kept in every case; without a signal nobody waits for it.
  signal_sent.set_value();
  auto result = tool.Wait(30000);
  // The join follows the tool's exit because the reader sees the end of its data only once the
  // tool's end of the FIFO is closed.
  if (reader.joinable()) reader.join();

  // Indexed by the Failure value. The tool reports errors on standard output with a carriage
  // return, and standard error has to stay empty.
  static const char* const kLines[] = {"error: Error reading from socket\r\n", "error: Error\r\n",
                                       "error: Interrupted by SIGTERM\r\n", "error: Interrupted by SIGHUP\r\n",
                                       "error: Stream write error\r\n"};
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, kLines[static_cast<int>(failure)]);
  EXPECT_EQ(result.err, "");

  EXPECT_EQ(Entries(dir), names) << "no new file and no temporary file";
  EXPECT_EQ(Entries(stage), std::set<std::string>{}) << "nothing staged stays";
  // Empty for a new file and for a FIFO, which have no earlier content to keep.
  if (!content_of.empty()) {
    EXPECT_EQ(ReadFile(content_of), "keep");
  }
  switch (kind) {
    case Kind::kNew:
      EXPECT_FALSE(fs::exists(target));
      break;
    case Kind::kSymlink:
      EXPECT_TRUE(fs::is_symlink(target));
      break;
    case Kind::kFifo:
      // The payload as it arrived, then the error exit.
      EXPECT_TRUE(fs::is_fifo(target));
      // Inverted bytes may inflate to wrong data before zlib notices, so only the amount is
      // checked here, not the content.
      if (failure == Failure::kDamaged) {
        // What zlib inflated before it found the damage, in whole pieces.
        EXPECT_EQ(received.size() % 16384, 0u);
      } else {
        EXPECT_LT(received.size(), kContent.size());
        // An empty result passes as well: the failure may come before anything was written.
        EXPECT_TRUE(kContent.compare(0, received.size(), received) == 0) << "a prefix of the file";
      }
      break;
    default:
      break;
  }
  // Reopened so that remove_all can delete the file inside when the test does not run as root.
  if (kind == Kind::kInPlace) fs::permissions(dir / "locked", fs::perms(0755));
  UnmountAll();
  fs::remove_all(dir);
  fs::remove_all(stage);
  return std::nullopt;
}

TEST_F(TargetKindsTest, EveryTargetIsAsItWasAfterEveryLateFailure) {
  std::vector<std::string> skipped;
  for (Kind kind : {Kind::kNew, Kind::kExisting, Kind::kSymlink, Kind::kInPlace, Kind::kBindMount, Kind::kFifo}) {
    for (Failure failure :
         {Failure::kCutMidBody, Failure::kDamaged, Failure::kSigterm, Failure::kSighup, Failure::kFullDisk}) {
      SCOPED_TRACE(::testing::Message() << KindName(kind) << " / " << FailureName(failure));
      // Of the 30 pairs, FIFO with a full disk is skipped on any machine. The clearing up below
      // does what RunCell left undone when it returned early.
      if (auto reason = RunCell(kind, failure)) {
        skipped.push_back(std::string(KindName(kind)) + " / " + FailureName(failure) + ": " + *reason);
        UnmountAll();
        fs::remove_all(root_ / "target");
        fs::remove_all(root_ / "stage");
      }
    }
  }
  for (const std::string& s : skipped) std::cout << "skipped " << s << "\n";
}

// Who may use a file: its mode, its access list as getfacl shows it (empty
// without getfacl) and the user attribute the tests set.
struct Access {
  // The low twelve bits of the mode: the permissions with set-user-ID, set-group-ID and sticky. It
  // stays 0 if the file cannot be looked at.
  mode_t mode = 0;
  std::string acl;
  // Unset when the attribute is missing, which differs from one that is present and empty.
  std::optional<std::string> note;
};

constexpr char kGetfacl[] = "/usr/bin/getfacl";
constexpr char kSetfacl[] = "/usr/bin/setfacl";
constexpr char kNote[] = "user.tarnwick-test";

Access AccessOf(const fs::path& path) {
  Access access;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) access.mode = st.st_mode & 07777;
  // -c leaves out the header with the file's name and owner, and -n prints ids as numbers, so the
  // lists of two different files can be compared as text.
  if (fs::exists(kGetfacl)) access.acl = RunProgram({kGetfacl, "-c", "-n", path.string()}).out;
  char value[256];
  const ssize_t n = getxattr(path.c_str(), kNote, value, sizeof value);
  if (n >= 0) access.note = std::string(value, static_cast<size_t>(n));
  return access;
}

void ExpectSameAccess(const Access& got, const Access& wanted) {
  EXPECT_EQ(got.mode, wanted.mode) << std::oct << got.mode << " against " << wanted.mode;
  EXPECT_EQ(got.acl, wanted.acl);
  EXPECT_EQ(got.note, wanted.note);
}

// An access list set with setfacl; a reason when it cannot be.
std::optional<std::string> SetFacl(const std::vector<std::string>& arguments) {
  // getfacl is needed too: without it AccessOf leaves both lists empty, and comparing them would
  // prove nothing.
  if (!fs::exists(kSetfacl) || !fs::exists(kGetfacl)) return "no setfacl/getfacl (Debian package acl)";
  std::vector<std::string> argv = {kSetfacl};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = RunProgram(argv);
  if (result.exit_code != 0) return "the file system keeps no access lists: " + result.err;
  return std::nullopt;
}

void ExpectFetched(const ChildProcess::Result& result) {
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.out, "");
}

class TargetAccessTest : public TargetKindsTest {
 protected:
  // The tool on `target` against a server that sends `reply`, as a user
  // whom a closed directory binds when `unprivileged`.
  std::optional<std::string> Start(const fs::path& target, bool unprivileged, const std::string& reply = kGoodReply) {
    // The script keeps a reference to the reply, so the caller's string must live until Forget()
    // has run. The static replies do; a temporary would not.
    peers_.push_back(
        std::make_unique<ScriptedPeer>(Server([&reply](int fd) { WriteAll(fd, reply.data(), reply.size()); })));
    std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + stage().string()};
    if (unprivileged && geteuid() == 0) {
      if (!fs::exists("/usr/bin/setpriv")) return "no setpriv to drop root's privileges";
      const std::string nobody = std::to_string(kNobody);
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + nobody, "--regid=" + nobody, "--clear-groups"});
    }
    argv.insert(argv.end(),
                {BuiltProgram("Tarnwick"), "127.0.0.1", std::to_string(peers_.back()->Port()), target.string()});
    // Returns without waiting, so a test can act while the tool runs or start a second one. Tools
    // are numbered in the order of these calls.
    tools_.push_back(std::make_unique<ChildProcess>(argv));
    return std::nullopt;
  }
  ChildProcess& Tool(size_t i = 0) { return *tools_[i]; }
  // Needed between rows, since each row counts its tools from 0.
  void Forget() {
    tools_.clear();
    peers_.clear();
  }

  fs::path dir() const { return root_ / "target"; }
  fs::path stage() const { return root_ / "stage"; }

  // An existing target in a directory closed to the tool: written in place.
  fs::path LockedTarget(const fs::path& in) {
    fs::create_directories(in / "locked");
    fs::path target = in / "locked" / "in_place.db";
    std::ofstream(target) << "keep";
    fs::permissions(target, fs::perms(0666));
    fs::permissions(in / "locked", fs::perms(0555));
    return target;
  }

  // Fetches into `target`, which must then grant what `like` granted
  // before the fetch.
  std::optional<std::string> FetchGrantingAsBefore(const fs::path& target, const fs::path& like) {
    // Read before the tool starts, because the fetch may put a new file in the target's place. For
    // a target that does not exist yet, `like` is another file made in the same directory.
    const Access before = AccessOf(like);
    if (auto reason = Start(target, false)) return reason;
    ExpectFetched(Tool().Wait(30000));
    EXPECT_TRUE(ReadFile(target) == kContent);
    ExpectSameAccess(AccessOf(target), before);
    return std::nullopt;
  }

  // Starts the tool on a target written in place while `*held` holds the
  // target's lock, and waits until it has staged the whole payload.
  std::optional<std::string> StartBehindALock(const fs::path& target, int* held) {
    *held = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    flock(*held, LOCK_EX);
    if (auto reason = Start(target, true)) return reason;
    EXPECT_TRUE(Staged());
    EXPECT_TRUE(ReadFile(target) == "keep") << "written while another holds the lock";
    return std::nullopt;
  }

  // Waits until the tool has staged the whole payload: it is then at its
  // final copy or just before it.
  bool Staged(size_t i = 0) {
    // An optional without a value never equals a size, so a tool with no staging file open yet
    // counts as not ready. The size is that of kContent, so this does not suit a shorter reply.
    return WaitUntil([&] { return SizeOfFileOpenUnder(Tool(i).Pid(), stage()) == kContent.size(); },
                     std::chrono::seconds(30));
  }

  std::vector<std::unique_ptr<ScriptedPeer>> peers_;
  std::vector<std::unique_ptr<ChildProcess>> tools_;
};

// Access never widens through a fetch, and writers of one file written in
// place take turns.
TEST_F(TargetAccessTest, TheNewFileGrantsWhatTheTargetDidAndWritersInPlaceTakeTurns) {
  const std::vector<std::pair<std::string, std::function<std::optional<std::string>()>>> rows = {
      {"access list on the target",
       [&]() -> std::optional<std::string> {
         std::ofstream(dir() / "t.db") << "keep";
         if (auto reason = SetFacl({"-m", "u:1234:rw", (dir() / "t.db").string()})) return reason;
         // On a file with an access list, the mode's group bits act as the mask. Setting 0660
         // after the list keeps read and write in force for user 1234.
         fs::permissions(dir() / "t.db", fs::perms(0660));
         return FetchGrantingAsBefore(dir() / "t.db", dir() / "t.db");
       }},
      {"default access list on the directory, target without one",
       [&]() -> std::optional<std::string> {
         std::ofstream(dir() / "t.db") << "keep";
         fs::permissions(dir() / "t.db", fs::perms(0640));
         // Set after the target was made, so the target has no entry for user 1234. A new file
         // made here would inherit one, and the fetch must not let it through to the target.
         if (auto reason = SetFacl({"-d", "-m", "u:1234:rw", dir().string()})) return reason;
         return FetchGrantingAsBefore(dir() / "t.db", dir() / "t.db");
       }},
      {"default access list on the directory, new target",
       [&]() -> std::optional<std::string> {
         // The opposite of the row before: with no target yet, what the directory hands down is
         // what the fetched file should have.
         if (auto reason = SetFacl({"-d", "-m", "u:1234:rw", dir().string()})) return reason;
         // What any program's new file gets there.
         close(open((dir() / "made.db").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
         return FetchGrantingAsBefore(dir() / "t.db", dir() / "made.db");
       }},
      {"user attribute on the target",
       [&]() -> std::optional<std::string> {
         std::ofstream(dir() / "t.db") << "keep";
         if (setxattr((dir() / "t.db").c_str(), kNote, "who", 3, 0) != 0) {
           return "the file system keeps no user attributes";
         }
         return FetchGrantingAsBefore(dir() / "t.db", dir() / "t.db");
       }},
      {"owner the user may not give the new file",
       [&]() -> std::optional<std::string> {
         if (geteuid() != 0) return "needs root to hand the target to another user";
         const fs::path target = dir() / "t.db";
         std::ofstream(target) << "keep";
         fs::permissions(target, fs::perms(0666));
         // The unprivileged user could create a file here, but it would belong to that user, and
         // only root may give files away. Keeping root as the owner therefore means writing into
         // the existing file.
         fs::permissions(dir(), fs::perms(0777));
         if (auto reason = Start(target, true)) return reason;
         ExpectFetched(Tool().Wait(30000));
         EXPECT_TRUE(ReadFile(target) == kContent);
         struct stat st {};
         EXPECT_EQ(stat(target.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 0u) << "written in place, it stays root's";
         EXPECT_EQ(st.st_mode & 07777, 0666u);
         return std::nullopt;
       }},
      {"in place, a writer holds the lock, then a quit",
       [&]() -> std::optional<std::string> {
         const fs::path target = LockedTarget(dir());
         int held = -1;
         auto reason = StartBehindALock(target, &held);
         if (!reason) Tool().Signal(SIGTERM);
         // The tool is waited for while the lock is still held, so it can end only because of the
         // signal. The empty result merely fills the place when nothing was started.
         const auto result = reason ? ChildProcess::Result{} : Tool().Wait(30000);
         close(held);
         if (reason) return reason;
         EXPECT_EQ(result.exit_code, 1);
         EXPECT_EQ(result.out, "error: Interrupted by SIGTERM\r\n");
         EXPECT_TRUE(ReadFile(target) == "keep") << ReadFile(target).size() << " bytes";
         return std::nullopt;
       }},
      {"in place, a writer holds the lock, then lets go",
       [&]() -> std::optional<std::string> {
         const fs::path target = LockedTarget(dir());
         int held = -1;
         auto reason = StartBehindALock(target, &held);
         // Closing the descriptor drops the lock, and the tool's final copy can go ahead.
         close(held);
         if (reason) return reason;
         ExpectFetched(Tool().Wait(30000));
         EXPECT_TRUE(ReadFile(target) == kContent);
         return std::nullopt;
       }},
      {"in place, two fetches of different sizes at once",
       [&]() -> std::optional<std::string> {
         // Static because the server still refers to the reply after this row has returned, until
         // the loop calls Forget().
         static const std::string kShorter = kContent.substr(0, kContent.size() / 3);
         static const std::string kShorterReply = InvokeReplyBlock(Deflate(kShorter));
         const fs::path target = LockedTarget(dir());
         if (auto reason = Start(target, true)) return reason;
         if (auto reason = Start(target, true, kShorterReply)) return reason;
         ExpectFetched(Tool(0).Wait(30000));
         ExpectFetched(Tool(1).Wait(30000));
         const std::string got = ReadFile(target);
         // Either writer may come last. The sizes are 6291456 and 2097152 bytes, so any other size
         // means that the two were mixed or one was cut short.
         EXPECT_TRUE(got == kContent || got == kShorter) << "one whole payload, " << got.size() << " bytes";
         return std::nullopt;
       }},
      {"in place, no room on a file system that cannot reserve it",
       [&]() -> std::optional<std::string> {
         const fs::path image = root_ / "ext2.img";
         const fs::path small = dir() / "small";
         fs::create_directories(small);
         std::ofstream(image).close();
         // 2 MiB in all, less than the 6 MiB to be written, so space must run out.
         fs::resize_file(image, 2 << 20);
         const std::string make = "mkfs.ext2 -q " + image.string() + " >/dev/null 2>&1";
         const std::string attach = "mount -o loop " + image.string() + " " + small.string() + " >/dev/null 2>&1";
         if (geteuid() != 0 || std::system(make.c_str()) != 0 || std::system(attach.c_str()) != 0) {
           return "cannot make and mount a small ext2 file system here";
         }
         // Mounted by a command and not through Mount(), so it has to be recorded here for
         // UnmountAll to find.
         mounts_.push_back(small);
         fs::permissions(small, fs::perms(0755));
         const fs::path target = LockedTarget(small);
         if (auto reason = Start(target, true)) return reason;
         const auto result = Tool().Wait(30000);
         EXPECT_EQ(result.exit_code, 1);
         EXPECT_EQ(result.out, "error: Stream write error\r\n");
         EXPECT_TRUE(ReadFile(target) == "keep")
             << "the old content stays, not " << ReadFile(target).size() << " bytes";
         fs::permissions(small / "locked", fs::perms(0755));
         return std::nullopt;
       }},
  };
  std::vector<std::string> skipped;
  for (const auto& [name, row] : rows) {
    SCOPED_TRACE(name);
    fs::create_directories(dir());
    fs::create_directories(stage());
    fs::permissions(stage(), fs::perms(01777));
    if (auto reason = row()) skipped.push_back(name + ": " + *reason);
    // Ends the row's tools and servers before the directories are inspected and unmounted.
    Forget();
    EXPECT_EQ(Entries(stage()), std::set<std::string>{}) << "nothing staged stays";
    for (const auto& entry : fs::recursive_directory_iterator(dir())) {
      // Reopens "locked", so that remove_all below can empty it without root.
      if (entry.is_directory()) fs::permissions(entry.path(), fs::perms(0755));
      EXPECT_NE(entry.path().filename().string()[0], '.') << "a hidden file stays: " << entry.path();
    }
    UnmountAll();
    fs::remove_all(dir());
    fs::remove_all(stage());
  }
  for (const std::string& s : skipped) std::cout << "skipped " << s << "\n";
}

// FAT keeps names of up to 255 UTF-16 units, which in UTF-8 may be far more
// than 255 bytes, and makes no unnamed files: the hidden name must fit and
// must not be cut inside a character.
TEST_F(TargetKindsTest, LongNamesOnAFileSystemWithoutUnnamedFiles) {
  const fs::path image = root_ / "fat.img";
  const fs::path dir = root_ / "fat";
  fs::create_directories(dir);
  {
    std::ofstream(image).close();
    // Only sets the length, so the image takes little real space; 32 MiB leaves ample room for the
    // 6 MiB fetched.
    fs::resize_file(image, 32 << 20);
  }
  const std::string make = "mkfs.vfat " + image.string() + " >/dev/null 2>&1";
  // With utf8 the kernel reads names as UTF-8, so each two-byte character is stored as a single
  // UTF-16 unit.
  const std::string attach = "mount -o loop,utf8 " + image.string() + " " + dir.string() + " >/dev/null 2>&1";
  if (geteuid() != 0 || std::system(make.c_str()) != 0 || std::system(attach.c_str()) != 0) {
    GTEST_SKIP() << "cannot make and mount a FAT file system here";
  }
  mounts_.push_back(dir);
  auto repeat = [](const std::string& piece, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += piece;
    return s;
  };
  // 251 bytes with a two-byte character across the old cut; 403 bytes.
  for (const std::string& name : {"a" + repeat("\xC3\xA9", 125), repeat("\xC3\xA9", 200) + ".db"}) {
    // The names are 126 and 203 UTF-16 units long, so FAT accepts both, although the second has
    // 403 bytes.
    SCOPED_TRACE(name.size());
    ScriptedPeer peer(Server([](int fd) { WriteAll(fd, kGoodReply.data(), kGoodReply.size()); }));
    auto result =
        RunProgram({BuiltProgram("Tarnwick"), "127.0.0.1", std::to_string(peer.Port()), (dir / name).string()}, 30000);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    EXPECT_TRUE(ReadFile(dir / name) == kContent);
    // Exactly one entry: no hidden file is left, and the name comes back from FAT byte for byte.
    EXPECT_EQ(Entries(dir), std::set<std::string>{name});
    fs::remove(dir / name);
  }
}

}  // namespace
}  // namespace tarnwick::testing
