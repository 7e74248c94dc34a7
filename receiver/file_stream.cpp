#include "receiver/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "protocol/exceptions.h"

namespace tarnwick {

namespace {

std::string AbsolutePath(const std::string& file_name) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file_name, ec);
  return ec ? file_name : absolute.string();
}

}  // namespace

TFileStream::TFileStream(const std::string& file_name) : file_name_(file_name) {
  fd_ = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    int error = errno;
    throw EFCreateError(
        Format("Cannot create file \"%s\". %s", AbsolutePath(file_name).c_str(), SystemErrorText(error).c_str()));
  }
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

int32_t TFileStream::Read(void* buffer, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  int32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // e.g. a full disk: the caller sees what was taken
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  int whence = origin == SeekOrigin::soBeginning ? SEEK_SET : origin == SeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  return static_cast<int64_t>(::lseek(fd_, static_cast<off_t>(offset), whence));
}

}  // namespace tarnwick
