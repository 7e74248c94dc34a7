#include "receiver/file_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/retry.h"
#include "protocol/exceptions.h"

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

// Linux gives up on a chain of links after this many.
constexpr int kMaxLinks = 40;

// There is no notice of a FIFO's reader arriving, so its open is retried.
constexpr int kFifoRetryMs = 20;
// Nor of an advisory lock being let go.
constexpr int kLockRetryMs = 20;

// The part of a target's name that a hidden name repeats, so that its length
// does not depend on the target's.
constexpr size_t kHiddenNameStem = 32;

std::string AbsolutePath(const std::string& file_name) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file_name, ec);
  return ec ? file_name : absolute.string();
}

[[noreturn]] void ThrowCreateError(const std::string& file_name, int error) {
  throw EFCreateError(
      Format("Cannot create file \"%s\". %s", AbsolutePath(file_name).c_str(), SystemErrorText(error).c_str()));
}

// Follows symbolic links by their text, as open would, so that the name at
// the end of the chain is the one replaced and the links stay links.
fs::path FollowLinks(fs::path path) {
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) return path;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

// ".<start of target>.XXXXXX": the target's first bytes, cut at a UTF-8
// character's start, tell whose file it is; a whole long name might not fit
// beside the target, and a cut inside a character is no valid name on file
// systems that store UTF-16.
std::string HiddenName(const std::string& target) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  size_t stem = std::min(target.size(), kHiddenNameStem);
  while (stem > 0 && stem < target.size() && (static_cast<unsigned char>(target[stem]) & 0xC0) == 0x80) --stem;
  // Appended, not prefixed: g++ 12 at -O3 raises a false -Wrestrict on
  // "." + std::string.
  std::string name = ".";
  name += target.substr(0, stem);
  name += '.';
  for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

// Runs `attempt` on fresh hidden names until it succeeds (a result of 0 or
// more) or fails for another reason than a name already taken.
template <class Attempt>
int WithHiddenName(const std::string& target, std::string* name, Attempt attempt) {
  for (int tries = 0; tries < 100; ++tries) {
    *name = HiddenName(target);
    int result = attempt(name->c_str());
    if (result >= 0 || errno != EEXIST) return result;
  }
  return -1;
}

// Without /proc an unnamed file could never be given a name.
bool UnnamedFilesCanBeNamed() { return access("/proc/self/fd", X_OK) == 0; }

// The names of `fd`'s extended attributes that we may see; empty where the
// file system keeps none. Nothing on another failure.
std::optional<std::vector<std::string>> AttributeNames(int fd) {
  std::vector<char> list;
  for (;;) {
    ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return std::nullopt;
    }
    list.resize(static_cast<size_t>(size));
    size = ::flistxattr(fd, list.data(), list.size());
    if (size >= 0) {
      list.resize(static_cast<size_t>(size));
      break;
    }
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew meanwhile
  }
  std::vector<std::string> names;
  for (size_t at = 0; at < list.size();) {
    names.emplace_back(list.data() + at);
    at += names.back().size() + 1;
  }
  return names;
}

// The value of attribute `name` of `fd`; nothing when it has none or it
// cannot be read.
std::optional<std::string> AttributeValue(int fd, const std::string& name) {
  for (;;) {
    ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<size_t>(size), '\0');
    size = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<size_t>(size));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;
  }
}

// Gives `to` the extended attributes of `from`, and only those: its access
// list (which the system keeps as one), its user attributes, its labels.
// A directory's default access list gives a new file one, which the target
// may not have had. False when `to` could not be made to match, so that it
// would not be read or written by the same people.
bool CopyAttributes(int from, int to) {
  const std::optional<std::vector<std::string>> names = AttributeNames(from);
  const std::optional<std::vector<std::string>> own = AttributeNames(to);
  if (!names || !own) return false;
  for (const std::string& name : *names) {
    const std::optional<std::string> value = AttributeValue(from, name);
    if (!value) return false;
    if (AttributeValue(to, name) == value) continue;
    if (::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) return false;
  }
  for (const std::string& name : *own) {
    if (std::find(names->begin(), names->end(), name) != names->end()) continue;
    if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  return true;
}

// Carries an existing target's owner and group, extended attributes and
// permission bits over to the file that replaces it. False when one of
// them could not be carried: the new file would grant what the target did
// to other people (its owner's and its group's rights go to whoever owns
// it).
bool CopyOwnerAndAttributes(int fd, int target_fd, const struct stat& target) {
  struct stat own {};
  if (fstat(fd, &own) != 0) return false;
  // Only privileged users may give a file away.
  if ((own.st_uid != target.st_uid || own.st_gid != target.st_gid) && fchown(fd, target.st_uid, target.st_gid) != 0) {
    return false;
  }
  if (!CopyAttributes(target_fd, fd)) return false;
  // Last: a change of owner clears the set-id bits, and the mode sets the
  // access list's mask as the target had it.
  return fchmod(fd, target.st_mode & 07777) == 0;
}

// Whether a sticky directory would refuse to let us rename over the target.
bool StickyDirectoryRefusesReplacing(int dir_fd, const struct stat& target) {
  struct stat dir {};
  if (fstat(dir_fd, &dir) != 0 || !(dir.st_mode & S_ISVTX)) return false;
  uid_t us = geteuid();
  return us != 0 && target.st_uid != us && dir.st_uid != us;
}

// Where a target written in place is staged: $TMPDIR, else /tmp.
std::string StagingDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

// An unnamed file in `dir`, or one whose name is dropped at once where the
// file system cannot make unnamed files; none, with errno set, on failure.
UniqueFd OpenStagingFile(const std::string& dir) {
  UniqueFd fd(RetryOnInterrupt([&] { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
  if (fd.Valid() || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  std::string pattern = dir + "/.tarnwick-stage.XXXXXX";
  fd.Reset(mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.Valid()) ::unlink(pattern.c_str());
  return fd;
}

// Whether the file system of `to` has room for it to grow to `size` bytes,
// as far as its free blocks tell, where room cannot be taken beforehand.
// False with errno ENOSPC when it has not; true when it cannot tell.
bool RoomFor(int to, off_t size) {
  struct stat own {};
  struct statvfs fs {};
  if (::fstat(to, &own) != 0 || ::fstatvfs(to, &fs) != 0 || fs.f_frsize == 0) return true;
  // The blocks it holds now are written over; the blocks kept for root
  // are ours only as root.
  const unsigned long long held = static_cast<unsigned long long>(own.st_blocks) * 512;
  const unsigned long long free_blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  const unsigned long long free_bytes = free_blocks * fs.f_frsize;
  const auto needed = static_cast<unsigned long long>(size);
  if (needed <= held || needed - held <= free_bytes) return true;
  errno = ENOSPC;
  return false;
}

// Copies all of `from` (from its start) over `to`, which ends up that long.
// Room for it is taken first where the file system allows, and looked for
// where it does not, so that a full disk leaves `to` as it was (short of
// blocks for the file system's own records, which no count shows). False
// with errno set on failure.
bool CopyWholeFile(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return false;
  if (st.st_size > 0 && ::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0) {
    if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
    if (!RoomFor(to, st.st_size)) return false;
  }
  off_t in = 0, out = 0;
  // The kernel copies without a trip through us where it can.
  for (;;) {
    ssize_t n = RetryOnInterrupt([&] { return ::copy_file_range(from, &in, to, &out, size_t{1} << 30, 0); });
    if (n == 0) return ::ftruncate(to, st.st_size) == 0;
    if (n > 0) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  std::unique_ptr<char[]> buffer(new char[size_t{1} << 20]);
  for (;;) {
    ssize_t n = RetryOnInterrupt([&] { return ::pread(from, buffer.get(), size_t{1} << 20, in); });
    if (n < 0) return false;
    if (n == 0) return ::ftruncate(to, st.st_size) == 0;
    in += n;
    for (ssize_t done = 0; done < n;) {
      ssize_t m =
          RetryOnInterrupt([&] { return ::pwrite(to, buffer.get() + done, static_cast<size_t>(n - done), out); });
      if (m <= 0) {
        if (m == 0) errno = ENOSPC;
        return false;
      }
      done += m;
      out += m;
    }
  }
}

// Flushes a directory's entries; best effort, as the rename is done by now.
void FlushDirectory(int dir_fd) {
  UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return;
  if (::fsync(fd.Get()) != 0) {
    // The new content is in place; a late report would only mislead.
  }
}

}  // namespace

TFileStream::TFileStream(const std::string& file_name, RefPtr<Cancellation> cancel, TempFile temp_file)
    : file_name_(file_name), cancel_(std::move(cancel)) {
  Open(temp_file);
}

void TFileStream::Open(TempFile temp_file) {
  const std::string& file_name = file_name_;
  struct stat target {};
  const bool exists = ::stat(file_name.c_str(), &target) == 0;
  const int stat_error = errno;
  // A FIFO, pipe or device cannot be replaced; a name that cannot even be
  // looked at is left to open, which gives the reason.
  if ((exists && !S_ISREG(target.st_mode)) || (!exists && stat_error != ENOENT)) {
    return OpenDirectly(file_name, exists && S_ISFIFO(target.st_mode));
  }
  const fs::path resolved = FollowLinks(file_name);
  // The target itself, whose attributes the new file takes over.
  UniqueFd probe;
  if (exists) {
    // A magic link of /proc names a descriptor, not a path; read as a path
    // it is then another file, or none.
    struct stat again {};
    if (::stat(resolved.c_str(), &again) != 0 || again.st_dev != target.st_dev || again.st_ino != target.st_ino) {
      return OpenDirectly(file_name, false);
    }
    // Writable as the system judges it (root may write a read-only file).
    probe.Reset(::open(resolved.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (probe.Get() < 0) ThrowCreateError(file_name, errno);
  }
  target_name_ = resolved.filename().string();
  if (target_name_.empty() || target_name_ == "." || target_name_ == "..") return OpenDirectly(file_name, false);

  const fs::path dir = resolved.parent_path();
  dir_fd_.Reset(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd_.Get() < 0) ThrowCreateError(file_name, errno);
  if (exists && StickyDirectoryRefusesReplacing(dir_fd_.Get(), target)) {
    dir_fd_.Reset();
    return OpenStaged(resolved.string());
  }

  int error = 0;
  if (temp_file == TempFile::kUnnamedWherePossible && UnnamedFilesCanBeNamed()) {
    fd_.Reset(::openat(dir_fd_.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    unnamed_ = fd_.Get() >= 0;
    // EISDIR: a kernel that does not know O_TMPFILE.
    if (!unnamed_ && errno != EOPNOTSUPP && errno != EISDIR) error = errno;
  }
  if (fd_.Get() < 0 && error == 0) {
    fd_.Reset(WithHiddenName(target_name_, &hidden_name_, [this](const char* name) {
      return ::openat(dir_fd_.Get(), name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    }));
    if (fd_.Get() < 0) {
      error = errno;
      hidden_name_.clear();
    }
  }
  if (fd_.Get() < 0) {
    dir_fd_.Reset();
    // The directory is closed to us but the file itself is not: it is
    // written in place, as it cannot be replaced.
    if (exists && (error == EACCES || error == EPERM)) return OpenStaged(resolved.string());
    ThrowCreateError(file_name, error);
  }
  if (exists && !CopyOwnerAndAttributes(fd_.Get(), probe.Get(), target)) {
    // A file that cannot look like the target would let other people in
    // than it did: the target is written in place and keeps all it has.
    Discard();
    dir_fd_.Reset();
    unnamed_ = false;
    return OpenStaged(resolved.string());
  }
  flusher_.emplace(fd_.Get());
}

TFileStream::~TFileStream() { Discard(); }

void TFileStream::OpenDirectly(const std::string& path, bool fifo) {
  // Non-blocking, so that a wait for room can also wait for a cancel.
  for (;;) {
    fd_.Reset(RetryOnInterrupt(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666); }));
    if (fd_.Get() >= 0) return;
    int error = errno;
    // ENXIO: a FIFO that nobody reads yet.
    if (error != ENXIO || !fifo) ThrowCreateError(file_name_, error);
    WaitUnlessCancelled(-1, kFifoRetryMs);
  }
}

void TFileStream::OpenStaged(const std::string& path) {
  target_fd_.Reset(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (target_fd_.Get() < 0) ThrowCreateError(file_name_, errno);
  staging_dir_ = StagingDirectory();
  fd_ = OpenStagingFile(staging_dir_);
  if (fd_.Get() < 0) {
    int error = errno;
    target_fd_.Reset();
    throw EFCreateError(Format("Cannot create file \"%s\". Cannot stage it in %s: %s", AbsolutePath(file_name_).c_str(),
                               staging_dir_.c_str(), SystemErrorText(error).c_str()));
  }
}

void TFileStream::CopyStagedIntoTarget(int staged_fd) {
  // Another fetch into the same target copies its bytes in under the same
  // lock, so the two never mix; a quit ends the wait for it. The lock goes
  // with the descriptor.
  while (RetryOnInterrupt([&] { return ::flock(target_fd_.Get(), LOCK_EX | LOCK_NB); }) != 0) {
    // Some file systems (older network ones) keep no such locks.
    if (errno != EWOULDBLOCK) break;
    WaitUnlessCancelled(-1, kLockRetryMs);
  }
  // The target changes from here on, so a cancel no longer cuts this short.
  if (!CopyWholeFile(staged_fd, target_fd_.Get()) || ::fsync(target_fd_.Get()) != 0 || !target_fd_.Close()) {
    throw EWriteError("Stream write error");
  }
}

void TFileStream::WaitUnlessCancelled(int fd, int timeout_ms) {
  if (cancel_) cancel_->ThrowIfCancelled();
  pollfd fds[2] = {{cancel_ ? cancel_->Fd() : -1, POLLIN, 0}, {fd, POLLOUT, 0}};
  ::poll(fds, 2, timeout_ms);
  if (cancel_) cancel_->ThrowIfCancelled();
}

void TFileStream::Discard() noexcept {
  flusher_.reset();
  fd_.Reset();
  if (!hidden_name_.empty()) ::unlinkat(dir_fd_.Get(), hidden_name_.c_str(), 0);
  hidden_name_.clear();
}

void TFileStream::Commit() {
  if (fd_.Get() < 0) return;
  if (Staged()) {
    CopyStagedIntoTarget(fd_.Get());
    fd_.Reset();
    return;
  }
  if (dir_fd_.Get() < 0) return;
  // On the disk before it has the name, so that a crash leaves the old or
  // the new content.
  // A flush under way need not end first: this one covers what it does.
  const bool synced = ::fsync(fd_.Get()) == 0;
  if (flusher_) flusher_->Stop();
  if (!synced || (flusher_ && flusher_->Failed())) {
    Discard();
    throw EWriteError("Stream write error");
  }
  if (unnamed_) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
    if (WithHiddenName(target_name_, &hidden_name_, [&](const char* name) {
          return ::linkat(AT_FDCWD, self.c_str(), dir_fd_.Get(), name, AT_SYMLINK_FOLLOW);
        }) != 0) {
      int error = errno;
      hidden_name_.clear();
      Discard();
      ThrowCreateError(file_name_, error);
    }
  }
  // Some file systems report a failed write only when the file is closed.
  if (!fd_.Close()) {
    Discard();
    throw EWriteError("Stream write error");
  }
  if (::renameat(dir_fd_.Get(), hidden_name_.c_str(), dir_fd_.Get(), target_name_.c_str()) != 0) {
    int error = errno;
    // A bind-mounted file, or one on another file system than its
    // directory's, cannot be renamed over: what was written is copied in.
    if (error == EBUSY || error == EXDEV) {
      target_fd_.Reset(::openat(dir_fd_.Get(), target_name_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
      UniqueFd written;
      written.Reset(::openat(dir_fd_.Get(), hidden_name_.c_str(), O_RDONLY | O_CLOEXEC));
      if (target_fd_.Get() >= 0 && written.Get() >= 0) {
        try {
          CopyStagedIntoTarget(written.Get());
        } catch (...) {
          Discard();
          throw;
        }
        Discard();
        return;
      }
      error = errno;
      target_fd_.Reset();
    }
    Discard();
    ThrowCreateError(file_name_, error);
  }
  hidden_name_.clear();
  FlushDirectory(dir_fd_.Get());
}

int32_t TFileStream::Read(void*, int32_t) { return 0; }

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = RetryOnInterrupt(
        [&] { return ::write(fd_.Get(), static_cast<const char*>(buffer) + done, static_cast<size_t>(count - done)); });
    if (n > 0) {
      done += static_cast<int32_t>(n);
      written_ += n;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitUnlessCancelled(fd_.Get(), -1);
    } else if (Staged()) {
      // A fetch that would fit the target must not fail for no clear reason.
      int error = n < 0 ? errno : ENOSPC;
      throw EWriteError(
          Format("Stream write error: no room to stage \"%s\" in %s (%s); set TMPDIR to a directory with room",
                 AbsolutePath(file_name_).c_str(), staging_dir_.c_str(), SystemErrorText(error).c_str()));
    } else {
      break;  // a full disk, or a reader that has gone: the caller sees what was taken
    }
  }
  if (flusher_) flusher_->Written(written_);
  return done;
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  int whence = origin == SeekOrigin::soBeginning ? SEEK_SET : origin == SeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  return static_cast<int64_t>(::lseek(fd_.Get(), static_cast<off_t>(offset), whence));
}

}  // namespace tarnwick
