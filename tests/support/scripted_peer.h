#ifndef TARNWICK_TESTS_SUPPORT_SCRIPTED_PEER_H_
#define TARNWICK_TESTS_SUPPORT_SCRIPTED_PEER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

// A peer on 127.0.0.1 that accepts connections and runs a script on each,
// on its own thread, with the connected descriptor; the connection is shut
// down when its script returns. The destructor stops
// accepting, shuts every connection down and joins.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedPeer(Script script, int connections = 1);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::vector<int> fds_;
  std::thread thread_;
};

// Raw helpers for scripts. Each returns false when the connection ended.
bool ReadExactly(int fd, void* buffer, size_t count);
bool WriteAll(int fd, const void* buffer, size_t count);
// Reads one whole block: signature, and body (without the header).
bool ReadRawBlock(int fd, int32_t* signature, std::string* body);
// Writes a header (signature, body size) and the body.
bool WriteRawBlock(int fd, int32_t signature, const std::string& body);

// Little-endian encoding helpers for hand-built bodies.
std::string I32(int32_t value);
std::string Utf16Text(const std::string& ascii);  // VT_BSTR type field, length, code units
std::string ValueI4(int32_t value);               // VT_I4 type field and value

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_SUPPORT_SCRIPTED_PEER_H_
