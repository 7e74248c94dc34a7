// Compresses a file into one zlib stream, as the reference server does.
// Usage: deflate_file LEVEL INPUT OUTPUT
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: deflate_file LEVEL INPUT OUTPUT\n");
    return 2;
  }
  int level = std::atoi(argv[1]);
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uLongf bound = compressBound(data.size());
  std::vector<unsigned char> out(bound);
  if (compress2(out.data(), &bound, data.data(), data.size(), level) != Z_OK) {
    std::fprintf(stderr, "compress failed\n");
    return 1;
  }
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(bound));
  return 0;
}
