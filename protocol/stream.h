#ifndef TARNWICK_PROTOCOL_STREAM_H_
#define TARNWICK_PROTOCOL_STREAM_H_

#include <cstdint>

namespace tarnwick {

enum class SeekOrigin { soBeginning, soCurrent, soEnd };

// A byte stream with a position. Read and Write move at most `count` bytes
// and report how many moved; the *Buffer forms insist on all of them.
class TStream {
 public:
  virtual ~TStream() = default;

  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, SeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, SeekOrigin::soBeginning); }
  virtual int64_t Size();

  // Fail with EReadError "Stream read error" / EWriteError "Stream write error"
  // when fewer than `count` bytes move (a negative count fails too).
  void ReadBuffer(void* buffer, int32_t count);
  void WriteBuffer(const void* buffer, int32_t count);
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_STREAM_H_
