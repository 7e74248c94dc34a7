#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "protocol/exceptions.h"
#include "support/scripted_peer.h"

namespace tarnwick::testing {

// ---- descriptors and a bare listener ----

void Fd::Reset(int fd) {
  // A negative value means nothing is held, so resetting twice or destroying a moved-from object
  // closes nothing.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

Listener::Listener() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, which lets the system pick a free one; getsockname
  // below reads the choice back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd.Get(), 8) != 0 ||
      getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    ADD_FAILURE() << "listener: " << std::strerror(errno);
  port = ntohs(address.sin_port);
}

Fd Listener::Accept() { return Fd(accept4(fd.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }

Fd Listener::AcceptNoDelay() {
  Fd peer = Accept();
  int on = 1;
  setsockopt(peer.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return peer;
}

void ResetConnection(Fd& peer) {
  // Lingering switched on with a time of zero makes close drop the connection with a reset.
  linger option{1, 0};
  setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
  peer.Reset();
}

int RefusingPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Bound to a free port and closed at once: nothing listens there.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) std::abort();
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// ---- blocks ----

std::string BlockBytes(int32_t signature, const std::string& body) {
  RefPtr<IDataBlock> block = MakeBlock(signature, body);
  const uint8_t* raw = block->RawMemory();
  // The length counts the header as well as the body, because the raw memory is copied from its
  // start.
  return std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(block->BodySize() + BlockHeaderSize));
}

RefPtr<IDataBlock> MakeBlock(int32_t signature, const std::string& body) {
  RefPtr<IDataBlock> block = NewDataBlock();
  block->WriteSignature(signature);
  block->WriteData(body.data(), static_cast<int32_t>(body.size()));
  return block;
}

std::string BodyOf(const RefPtr<IDataBlock>& block) {
  std::string body(static_cast<size_t>(block->BodySize()), '\0');
  block->ReadData(body.data(), block->BodySize());
  return body;
}

// ---- a scripted peer ----

bool PeerConnection::ReadBlock(int32_t* signature, std::string* body) {
  std::string content;
  // Reading into a local string leaves the caller's body untouched when the block is cut short,
  // though the signature may already have been written by then.
  if (!ReadRawBlock(fd_, signature, &content)) return false;
  if (body) *body = std::move(content);
  return true;
}

void PeerConnection::Expect(int32_t signature, const std::string& body) {
  int32_t got_signature = 0;
  std::string got_body;
  // A fatal check returns from here, so a missing block isn't also reported as a wrong signature
  // and body.
  ASSERT_TRUE(ReadBlock(&got_signature, &got_body)) << Format("no block %X", signature);
  EXPECT_EQ(got_signature, signature);
  EXPECT_EQ(got_body, body);
}

void PeerConnection::Write(const std::string& bytes) {
  // Anything short of the full length counts as a failure. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would end the test program.
  ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::optional<std::vector<int32_t>> PeerConnection::BlocksUntilClose() {
  std::vector<int32_t> signatures;
  if (fd_ < 0) return std::nullopt;
  int32_t signature;
  while (ReadBlock(&signature)) signatures.push_back(signature);
  return signatures;
}

std::optional<bool> PeerConnection::SeesClose() {
  if (fd_ < 0) return std::nullopt;
  char buffer[256];
  for (;;) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    // Data that arrives first is thrown away. Zero is an orderly end and ECONNRESET an abortive
    // one, and both count as a close; other errors give false.
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// Only the sending half is shut, so reads go on working and the descriptor stays owned here.
void PeerConnection::Close() { shutdown(fd_, SHUT_WR); }

void PeerConnection::Reset() {
  // Closing and clearing under the lock keep the destructor from shutting down a number that the
  // system may already have given to something else.
  std::lock_guard lock(mutex_);
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd_);
  fd_ = -1;
}

LoopbackPeer::LoopbackPeer(Script script, int connections, AfterScript after) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listen_fd_, 4) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    ADD_FAILURE() << "cannot listen on loopback";
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, script = std::move(script), connections, after] {
    for (int i = 0; i < connections; ++i) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Shutting down the listening socket makes the waiting accept fail, which is how the
      // destructor ends this loop.
      if (fd < 0) return;
      {
        // The lock is dropped before the script runs, since a script that calls Reset takes the
        // same mutex and would otherwise deadlock.
        std::lock_guard lock(connection_.mutex_);
        connection_.fd_ = fd;
      }
      script(connection_, i);
      // With two connections and kKeepOpen, index 0 is closed below while index 1 returns here
      // with its descriptor still set.
      if (after == AfterScript::kKeepOpen && i + 1 == connections) return;
      std::lock_guard lock(connection_.mutex_);
      if (connection_.fd_ >= 0) close(connection_.fd_);
      connection_.fd_ = -1;
    }
  });
}

LoopbackPeer::~LoopbackPeer() {
  shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lock(connection_.mutex_);
    if (connection_.fd_ >= 0) shutdown(connection_.fd_, SHUT_RDWR);
  }
  thread_.join();
  // After the join no other thread touches the descriptor, so no lock is needed.
  if (connection_.fd_ >= 0) close(connection_.fd_);
  close(listen_fd_);
}

}  // namespace tarnwick::testing
