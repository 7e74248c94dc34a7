#ifndef TARNWICK_TESTS_SUPPORT_LOOPBACK_PEER_H_
#define TARNWICK_TESTS_SUPPORT_LOOPBACK_PEER_H_

// The other end of a connection, for the transport tests: a bare listening
// socket whose accepted descriptors the test drives itself, and a peer that
// runs a script per accepted connection with block-level reads and writes.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/data_block.h"

namespace tarnwick::testing {

// ---- descriptors and a bare listener ----

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_;
};

// A listening socket on 127.0.0.1 with a port of the system's choosing.
struct Listener {
  Fd fd;
  uint16_t port = 0;

  Listener();
  Fd Accept();
  // The same, with TCP_NODELAY on the accepted socket: tiny writes leave as
  // tiny segments.
  Fd AcceptNoDelay();
};

// Closes with RST instead of FIN.
void ResetConnection(Fd& peer);

// A port on which nothing listens.
int RefusingPort();

// ---- blocks ----

// The bytes of a block as TDataBlock lays them out.
std::string BlockBytes(int32_t signature, const std::string& body);
RefPtr<IDataBlock> MakeBlock(int32_t signature, const std::string& body = "");
std::string BodyOf(const RefPtr<IDataBlock>& block);

// ---- a scripted peer ----

// One accepted connection of a LoopbackPeer, used by its script.
class PeerConnection {
 public:
  // One whole block; false when the connection ended first.
  bool ReadBlock(int32_t* signature, std::string* body = nullptr);
  // Reads one block and checks it is `signature` with `body`.
  void Expect(int32_t signature, const std::string& body);
  void Write(const std::string& bytes);
  void WriteBlock(int32_t signature, const std::string& body = "") { Write(BlockBytes(signature, body)); }
  int Fd() const { return fd_; }
  // Signatures of every block up to the other side's close (nullopt: it
  // did not close, or we reset ourselves).
  std::optional<std::vector<int32_t>> BlocksUntilClose();
  // Whether the other side closes: reads everything up to the end. Nothing
  // to tell after our own reset.
  std::optional<bool> SeesClose();
  // Our orderly close; we still see what the other side does.
  void Close();
  // An abortive close: the other side sees a reset.
  void Reset();

 private:
  friend class LoopbackPeer;
  std::mutex mutex_;  // guards fd_ against the peer's shutdown
  int fd_ = -1;
};

// A scripted peer on 127.0.0.1. It accepts `connections` connections one
// after the other and runs the script on each (with its index) on a thread
// of its own. A connection is closed when its script returns, except the
// last one with AfterScript::kKeepOpen, which stays open until the peer
// goes. The destructor shuts the sockets down, so a script stuck in a read
// ends, and joins.
class LoopbackPeer {
 public:
  using Script = std::function<void(PeerConnection&, int index)>;
  enum class AfterScript { kClose, kKeepOpen };

  explicit LoopbackPeer(Script script, int connections = 1, AfterScript after = AfterScript::kClose);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int Port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  PeerConnection connection_;
  std::thread thread_;
};

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_SUPPORT_LOOPBACK_PEER_H_
