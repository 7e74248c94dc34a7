#ifndef TARNWICK_TESTS_SUPPORT_ZLIB_COMPRESS_H_
#define TARNWICK_TESTS_SUPPORT_ZLIB_COMPRESS_H_

#include <zlib.h>

#include <string>

namespace tarnwick::testing {

// `data` as one zlib stream, as the reference server makes it.
inline std::string Deflate(const std::string& data, int level = 6) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
            level);
  out.resize(size);
  return out;
}

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_SUPPORT_ZLIB_COMPRESS_H_
