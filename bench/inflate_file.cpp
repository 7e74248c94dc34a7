// The baseline the fetch is measured against: inflate a zlib payload held in
// memory into a file, 16384 bytes of output at a time.
// Usage: inflate_file PAYLOAD OUTPUT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <vector>

namespace {

// The whole file in one buffer of its exact size, read in large pieces, so
// that loading costs what a plain read costs and no more.
bool ReadWhole(const char* path, std::vector<unsigned char>& bytes) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: inflate_file PAYLOAD OUTPUT\n");
    return 2;
  }
  std::vector<unsigned char> payload;
  if (!ReadWhole(argv[1], payload)) {
    std::perror(argv[1]);
    return 1;
  }
  int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    std::perror(argv[2]);
    return 1;
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 1;
  z.next_in = payload.data();
  z.avail_in = static_cast<uInt>(payload.size());
  unsigned char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::fprintf(stderr, "inflate failed: %d\n", rc);
      return 1;
    }
    size_t n = sizeof chunk - z.avail_out;
    if (n > 0 && write(fd, chunk, n) != static_cast<ssize_t>(n)) {
      std::perror("write");
      return 1;
    }
  }
  inflateEnd(&z);
  return close(fd) == 0 ? 0 : 1;
}
