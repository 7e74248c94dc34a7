/*
 * Opens a path without waiting and lets only a regular file through. The kind is judged on the
 * open descriptor, not on the path, so a rename in between cannot swap the file that was checked.
 */
#include "server/served_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "protocol/exceptions.h"

namespace tarnwick {

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

}  // namespace

UniqueFd OpenServedFile(const std::string& path) {
  // O_NOCTTY matters when the path names a terminal: opening it must not make it the controlling
  // terminal of the process before the check below refuses it.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) throw Exception(Format("The database file cannot be read: %s", SystemErrorText(errno).c_str()));
  struct stat st;
  if (fstat(fd.Get(), &st) != 0)
    throw Exception(Format("The database file cannot be read: %s", SystemErrorText(errno).c_str()));
  if (!S_ISREG(st.st_mode)) throw Exception(Format("The database file is %s, not a regular file", KindOf(st.st_mode)));
  // Reads wait for the disk as usual; only the open had to be kept from waiting.
  fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace tarnwick
