#ifndef TARNWICK_RECEIVER_FILE_STREAM_H_
#define TARNWICK_RECEIVER_FILE_STREAM_H_

#include <cstdint>
#include <string>

#include "protocol/stream.h"

namespace tarnwick {

// A stream over a file of its own. The only mode is create: the file is
// opened for reading and writing, made if missing (mode 0666 less the umask)
// and cut to length 0 if present. The file is closed when the stream dies.
class TFileStream : public TStream {
 public:
  // Raises EFCreateError "Cannot create file \"<absolute path>\". <system text>".
  explicit TFileStream(const std::string& file_name);
  ~TFileStream() override;

  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Both report the bytes actually moved, so a full disk shows as a short
  // count (and WriteBuffer then raises "Stream write error").
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  // Returns the new position, or -1 when the system refuses the move.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;

  const std::string& FileName() const noexcept { return file_name_; }

 private:
  std::string file_name_;
  int fd_ = -1;
};

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_FILE_STREAM_H_
