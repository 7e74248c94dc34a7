#ifndef TARNWICK_TESTS_SUPPORT_OPEN_FILES_H_
#define TARNWICK_TESTS_SUPPORT_OPEN_FILES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::testing {

// The size of a file under `dir` that process `pid` has open (the first
// found); nothing when it has none open there.
inline std::optional<uintmax_t> SizeOfFileOpenUnder(pid_t pid, const std::filesystem::path& dir) {
  const std::filesystem::path fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    struct stat st {};
    if (!error && target.rfind(dir.string() + "/", 0) == 0 && stat(entry.path().c_str(), &st) == 0) {
      return static_cast<uintmax_t>(st.st_size);
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::testing

#endif  // TARNWICK_TESTS_SUPPORT_OPEN_FILES_H_
