#ifndef TARNWICK_TESTS_SUPPORT_FILE_CONTENTS_H_
#define TARNWICK_TESTS_SUPPORT_FILE_CONTENTS_H_

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarnwick::testing {

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_SUPPORT_FILE_CONTENTS_H_
