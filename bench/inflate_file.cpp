// The baselines the fetch is measured against: inflate a zlib payload held in
// memory into a file, with zlib 16384 bytes of output at a time, or (--isal)
// with igzip, the fastest a fetch could go on one core, 128 KiB at a time.
// Usage: inflate_file [--isal] PAYLOAD OUTPUT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#ifdef TARNWICK_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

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

bool WriteAll(int fd, const unsigned char* data, size_t n) {
  if (n > 0 && write(fd, data, n) != static_cast<ssize_t>(n)) {
    std::perror("write");
    return false;
  }
  return true;
}

#ifdef TARNWICK_HAVE_ISAL
int InflateWithIsal(std::vector<unsigned char>& payload, int fd) {
  inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_ZLIB;
  state.next_in = payload.data();
  state.avail_in = static_cast<uint32_t>(payload.size());
  std::vector<unsigned char> chunk(size_t{128} << 10);
  while (state.block_state != ISAL_BLOCK_FINISH) {
    state.next_out = chunk.data();
    state.avail_out = static_cast<uint32_t>(chunk.size());
    const int rc = isal_inflate(&state);
    const size_t n = chunk.size() - state.avail_out;
    if (rc != ISAL_DECOMP_OK || (n == 0 && state.avail_in == 0 && state.block_state != ISAL_BLOCK_FINISH)) {
      std::fprintf(stderr, "igzip failed: %d\n", rc);
      return 1;
    }
    if (!WriteAll(fd, chunk.data(), n)) return 1;
  }
  return close(fd) == 0 ? 0 : 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const bool isal = argc == 4 && std::strcmp(argv[1], "--isal") == 0;
  if (isal) ++argv, --argc;
  if (argc != 3) {
    std::fprintf(stderr, "usage: inflate_file [--isal] PAYLOAD OUTPUT\n");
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
  if (isal) {
#ifdef TARNWICK_HAVE_ISAL
    return InflateWithIsal(payload, fd);
#else
    std::fprintf(stderr, "inflate_file: built without igzip\n");
    return 2;
#endif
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
    if (!WriteAll(fd, chunk, sizeof chunk - z.avail_out)) return 1;
  }
  inflateEnd(&z);
  return close(fd) == 0 ? 0 : 1;
}
