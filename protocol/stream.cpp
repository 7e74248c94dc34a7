/*
 * Builds stream size and all-or-nothing transfers on the virtual Seek, Read and Write.
 */
#include "protocol/stream.h"

#include "protocol/exceptions.h"

namespace tarnwick {

int64_t TStream::Size() {
  int64_t position = Seek(0, SeekOrigin::soCurrent);
  int64_t size = Seek(0, SeekOrigin::soEnd);
  // Measuring moved the position to the end, so the saved one is restored.
  Seek(position, SeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  if (count != 0 && (count < 0 || Read(buffer, count) != count)) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count != 0 && (count < 0 || Write(buffer, count) != count)) throw EWriteError("Stream write error");
}

}  // namespace tarnwick
