#ifndef TARNWICK_RECEIVER_FILE_STREAM_H_
#define TARNWICK_RECEIVER_FILE_STREAM_H_

#include <cstdint>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "base/ref_counted.h"
#include "base/unique_fd.h"
#include "protocol/stream.h"
#include "receiver/background_flusher.h"

namespace tarnwick {

// The tool's output file, opened for writing only.
//
// A regular file, or a name that does not exist yet, is left alone until
// Commit: the bytes go to a file with no name in the target's directory (or
// to a hidden one beside it where the file system cannot make unnamed
// files) and are flushed to the disk as they come. Commit ends the flush,
// renames the file over the target in one step and flushes the directory,
// so that after a crash the target holds its old or its new content. An
// existing target's permission bits, its owner and group, and its extended
// attributes (its access list among them) carry over, and the new file
// keeps no attribute the target lacks; a symbolic
// link is followed and what it names is replaced. Dying without Commit
// leaves the target as it was and no file behind.
//
// An existing file that cannot be renamed over (its directory is closed to
// us, the rename fails as it does for a bind-mounted file, or the new file
// cannot take its owner, group or attributes) keeps its content until Commit too:
// the bytes are staged, in an unnamed file in $TMPDIR (or /tmp) or beside
// it, and copied into the target at Commit, under an exclusive flock on the
// target so that two fetches never mix their bytes. A write error during
// that copy leaves the target cut; a target too small for it is found
// before the copy starts.
//
// Anything else (a FIFO, a pipe, a terminal, /dev/null, another device) is
// written directly, and after a failure its reader has what was written up
// to then. Opening a FIFO waits for its reader and a write waits for room; a
// cancel (the process's quit, for the tool) ends either wait with its reason. A
// reader that has gone makes the write come up short.
class TFileStream : public TStream {
 public:
  enum class TempFile { kUnnamedWherePossible, kHiddenName };

  // Raises EFCreateError "Cannot create file \"<absolute path>\". <system
  // text>" when the target cannot be created or written.
  // `cancel` ends its waits (none: nothing does).
  TFileStream(const std::string& file_name, RefPtr<Cancellation> cancel,
              TempFile temp_file = TempFile::kUnnamedWherePossible);
  ~TFileStream() override;

  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Puts what was written in the target's place. Raises EWriteError "Stream
  // write error" when the system reports a late write failure as the file
  // is flushed or closed, EFCreateError as above when the name cannot be
  // taken; the target is then as it was, unless the failure came while a
  // staged copy was being copied into it. Nothing to do for a file written
  // directly.
  void Commit();

  // Always 0: the file is never read back.
  int32_t Read(void* buffer, int32_t count) override;
  // Reports the bytes actually taken, so a full disk or a reader that has
  // gone shows as a short count (and WriteBuffer then raises "Stream write
  // error"). A staging area that runs out of room raises EWriteError naming
  // it, so that the user can point TMPDIR elsewhere.
  int32_t Write(const void* buffer, int32_t count) override;
  // Returns the new position, or -1 when the system refuses the move.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;

  const std::string& FileName() const noexcept { return file_name_; }
  bool WritesDirectly() const noexcept { return dir_fd_.Get() < 0 && target_fd_.Get() < 0; }
  // Whether the payload is staged and copied into the target at Commit.
  bool Staged() const noexcept { return target_fd_.Get() >= 0; }

 private:
  // Chooses between replacing the target and writing it directly.
  void Open(TempFile temp_file);
  void OpenDirectly(const std::string& path, bool fifo);
  // For a target written in place: holds it open and stages the bytes.
  void OpenStaged(const std::string& path);
  // Copies what was written into the target and flushes it, once it holds
  // the target's lock; a cancel ends the wait for the lock.
  void CopyStagedIntoTarget(int staged_fd);
  // Waits until `fd` (if any) takes more, or for `timeout_ms` (-1: no
  // limit). Raises the cancel's reason once cancelled.
  void WaitUnlessCancelled(int fd, int timeout_ms);
  void Discard() noexcept;

  std::string file_name_;
  // For a file that replaces the target; none when writing directly.
  UniqueFd dir_fd_;
  std::string target_name_;  // in dir_fd_
  std::string hidden_name_;  // in dir_fd_, while the file has that name
  bool unnamed_ = false;
  UniqueFd fd_;
  // The target itself, while the bytes are staged for it.
  UniqueFd target_fd_;
  std::string staging_dir_;
  int64_t written_ = 0;  // through fd_
  // For a file that replaces the target; goes before fd_ is closed.
  std::optional<BackgroundFlusher> flusher_;
  RefPtr<Cancellation> cancel_;
};

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_FILE_STREAM_H_
