#include "receiver/file_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "protocol/exceptions.h"
#include "transport/quit_signal.h"

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

// Linux gives up on a chain of links after this many.
constexpr int kMaxLinks = 40;

// There is no notice of a FIFO's reader arriving, so its open is retried.
constexpr int kFifoRetryMs = 20;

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

// ".<target>.XXXXXX", cut to fit a file name.
std::string HiddenName(const std::string& target) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string suffix = ".";
  for (int i = 0; i < 6; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
  // Appended, not prefixed: g++ 12 at -O3 raises a false -Wrestrict on
  // "." + std::string.
  std::string name = ".";
  name += target.substr(0, NAME_MAX - 1 - suffix.size());
  return name + suffix;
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

// Carries an existing target's owner (where allowed) and permission bits
// over to the file that replaces it.
void CopyOwnerAndMode(int fd, const struct stat& target) {
  struct stat own {};
  if (fstat(fd, &own) == 0 && (own.st_uid != target.st_uid || own.st_gid != target.st_gid)) {
    // Only privileged users may give a file away; others keep theirs.
    if (fchown(fd, target.st_uid, target.st_gid) != 0) {
    }
  }
  // After the owner: a change of owner clears the set-id bits.
  fchmod(fd, target.st_mode & 07777);
}

// Whether a sticky directory would refuse to let us rename over the target.
bool StickyDirectoryRefusesReplacing(int dir_fd, const struct stat& target) {
  struct stat dir {};
  if (fstat(dir_fd, &dir) != 0 || !(dir.st_mode & S_ISVTX)) return false;
  uid_t us = geteuid();
  return us != 0 && target.st_uid != us && dir.st_uid != us;
}

}  // namespace

void TFileStream::Fd::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool TFileStream::Fd::Close() noexcept {
  // Linux closes the descriptor even when close reports EINTR.
  return ::close(std::exchange(fd_, -1)) == 0 || errno == EINTR;
}

TFileStream::TFileStream(const std::string& file_name, TempFile temp_file) : file_name_(file_name) { Open(temp_file); }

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
  if (exists) {
    // A magic link of /proc names a descriptor, not a path; read as a path
    // it is then another file, or none.
    struct stat again {};
    if (::stat(resolved.c_str(), &again) != 0 || again.st_dev != target.st_dev || again.st_ino != target.st_ino) {
      return OpenDirectly(file_name, false);
    }
    // Writable as the system judges it (root may write a read-only file).
    Fd probe;
    probe.Reset(::open(resolved.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (probe.Get() < 0) ThrowCreateError(file_name, errno);
  }
  target_name_ = resolved.filename().string();
  if (target_name_.empty() || target_name_ == "." || target_name_ == "..") return OpenDirectly(file_name, false);
  if (target_name_.size() > NAME_MAX) ThrowCreateError(file_name, ENAMETOOLONG);

  const fs::path dir = resolved.parent_path();
  dir_fd_.Reset(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd_.Get() < 0) ThrowCreateError(file_name, errno);
  if (exists && StickyDirectoryRefusesReplacing(dir_fd_.Get(), target)) {
    dir_fd_.Reset();
    return OpenDirectly(resolved.string(), false);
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
    if (exists && (error == EACCES || error == EPERM)) return OpenDirectly(resolved.string(), false);
    ThrowCreateError(file_name, error);
  }
  if (exists) CopyOwnerAndMode(fd_.Get(), target);
}

TFileStream::~TFileStream() { Discard(); }

void TFileStream::OpenDirectly(const std::string& path, bool fifo) {
  // Non-blocking, so that a wait for room can also wait for a quit.
  for (;;) {
    fd_.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd_.Get() >= 0) return;
    int error = errno;
    if (error == EINTR) continue;
    // ENXIO: a FIFO that nobody reads yet.
    if (error != ENXIO || !fifo) ThrowCreateError(file_name_, error);
    WaitUnlessQuit(-1, kFifoRetryMs);
  }
}

void TFileStream::WaitUnlessQuit(int fd, int timeout_ms) {
  if (!quit_wake_) {
    wake_fd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    quit_wake_ = std::make_unique<QuitWake>([wake_fd = wake_fd_.Get()] {
      uint64_t one = 1;
      if (wake_fd >= 0 && ::write(wake_fd, &one, sizeof one) < 0) {
        // Full already: the waiter wakes anyway.
      }
    });
  }
  ThrowIfQuitRequested();
  // Without an eventfd the quit is looked for now and then.
  pollfd fds[2] = {{wake_fd_.Get(), POLLIN, 0}, {fd, POLLOUT, 0}};
  ::poll(fds, 2, wake_fd_.Get() < 0 && timeout_ms < 0 ? 100 : timeout_ms);
  ThrowIfQuitRequested();
  uint64_t count;
  if (wake_fd_.Get() >= 0 && ::read(wake_fd_.Get(), &count, sizeof count) < 0) {
    // Not woken: nothing to take.
  }
}

void TFileStream::Discard() noexcept {
  fd_.Reset();
  if (!hidden_name_.empty()) ::unlinkat(dir_fd_.Get(), hidden_name_.c_str(), 0);
  hidden_name_.clear();
}

void TFileStream::Commit() {
  if (dir_fd_.Get() < 0 || fd_.Get() < 0) return;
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
    Discard();
    ThrowCreateError(file_name_, error);
  }
  hidden_name_.clear();
}

int32_t TFileStream::Read(void*, int32_t) { return 0; }

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_.Get(), static_cast<const char*>(buffer) + done, static_cast<size_t>(count - done));
    if (n > 0) {
      done += static_cast<int32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitUnlessQuit(fd_.Get(), -1);
    } else {
      break;  // a full disk, or a reader that has gone: the caller sees what was taken
    }
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  int whence = origin == SeekOrigin::soBeginning ? SEEK_SET : origin == SeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  return static_cast<int64_t>(::lseek(fd_.Get(), static_cast<off_t>(offset), whence));
}

}  // namespace tarnwick
