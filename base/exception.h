#ifndef TARNWICK_BASE_EXCEPTION_H_
#define TARNWICK_BASE_EXCEPTION_H_

#include <exception>
#include <string>

namespace tarnwick {

// printf-style formatting for failure messages ("%.8X" for the eight
// upper-case hexadecimal digits of a status code).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an errno value, without the trailing blanks, control
// characters and full stops that would clash with the message around it.
std::string SystemErrorText(int error);

// Root of every failure the system raises; the message is what the user sees.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace tarnwick

#endif  // TARNWICK_BASE_EXCEPTION_H_
