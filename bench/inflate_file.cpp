// The baseline the fetch is measured against: inflate a zlib payload held in
// memory into a file, 16384 bytes of output at a time.
// Usage: inflate_file PAYLOAD OUTPUT
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: inflate_file PAYLOAD OUTPUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
