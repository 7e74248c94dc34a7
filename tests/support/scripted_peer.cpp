/*
 * Runs a test script against accepted loopback connections, with a worker thread for each so that
 * several can be served at once, and supplies raw helpers to read, write and encode blocks. The
 * accepting thread records descriptors in a list that the destructor uses to shut them down.
 * Descriptors are closed only after the threads have been joined, so a script never holds a number
 * that has been reused.
 */
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tarnwick::testing {

namespace {
// One mutex serves all ScriptedPeer objects; it guards their descriptor lists between the
// accepting thread and the destructor.
std::mutex fds_mutex;
}

ScriptedPeer::ScriptedPeer(Script script, int connections) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 16) != 0)
    throw std::runtime_error("cannot listen");
  socklen_t length = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, script = std::move(script), connections] {
    std::vector<std::thread> workers;
    for (int i = 0; i < connections && !stopping_; ++i) {
      pollfd pfd{listen_fd_, POLLIN, 0};
      // Waiting in steps of 50 ms lets the loop notice the stop flag even when no client ever
      // connects.
      while (!stopping_ && poll(&pfd, 1, 50) == 0) {
      }
      if (stopping_) break;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      {
        std::lock_guard lock(fds_mutex);
        fds_.push_back(fd);
      }
      // The script is captured by reference, which holds because the workers are joined before the
      // enclosing closure ends.
      workers.emplace_back([fd, &script] {
        script(fd);
        shutdown(fd, SHUT_RDWR);  // the script is over: the client sees the close
      });
    }
    for (auto& w : workers) w.join();
  });
}

ScriptedPeer::~ScriptedPeer() {
  stopping_ = true;
  {
    std::lock_guard lock(fds_mutex);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  thread_.join();
  for (int fd : fds_) close(fd);
  close(listen_fd_);
}

bool ReadExactly(int fd, void* buffer, size_t count) {
  auto* p = static_cast<char*>(buffer);
  while (count > 0) {
    ssize_t n = recv(fd, p, count, 0);
    // A single recv may bring only part of the data, hence the loop; zero means the other side
    // closed, and a negative result is an error.
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buffer, size_t count) {
  auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    ssize_t n = send(fd, p, count, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadRawBlock(int fd, int32_t* signature, std::string* body) {
  int32_t header[2];
  // A negative size is refused here, as the cast to size_t below would turn it into a huge
  // allocation.
  if (!ReadExactly(fd, header, sizeof header) || header[1] < 0) return false;
  *signature = header[0];
  body->assign(static_cast<size_t>(header[1]), '\0');
  return ReadExactly(fd, body->data(), body->size());
}

bool WriteRawBlock(int fd, int32_t signature, const std::string& body) {
  // A body of "abc" gives 4 + 4 + 3 = 11 bytes, with 3 in the size field.
  std::string block = I32(signature) + I32(static_cast<int32_t>(body.size())) + body;
  return WriteAll(fd, block.data(), block.size());
}

std::string I32(int32_t value) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &value, 4);
  return s;
}

std::string Utf16Text(const std::string& ascii) {
  // The length counts characters, not bytes: "hi" gives 8 bytes of fields with length 2, then 4
  // bytes of text. A zero high byte is right for ASCII only.
  std::string s = I32(8) + I32(static_cast<int32_t>(ascii.size()));
  for (char c : ascii) {
    s += c;
    s += '\0';
  }
  return s;
}

std::string ValueI4(int32_t value) { return I32(3) + I32(value); }

}  // namespace tarnwick::testing
