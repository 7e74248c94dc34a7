#ifndef TARNWICK_BASE_UNIQUE_FD_H_
#define TARNWICK_BASE_UNIQUE_FD_H_

namespace tarnwick {

// Owns one descriptor (-1: none) and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  // Closes the one held, if any, and takes `fd`.
  void Reset(int fd = -1) noexcept;
  // Hands the descriptor over without closing it.
  int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes it, reporting the system's verdict (false with errno set).
  bool Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace tarnwick

#endif  // TARNWICK_BASE_UNIQUE_FD_H_
