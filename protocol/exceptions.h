#ifndef TARNWICK_PROTOCOL_EXCEPTIONS_H_
#define TARNWICK_PROTOCOL_EXCEPTIONS_H_

#include <cstdint>
#include <string>

#include "base/exception.h"

namespace tarnwick {

#define TARNWICK_EXCEPTION(Name, Base) \
  class Name : public Base {           \
   public:                             \
    using Base::Base;                  \
  };

TARNWICK_EXCEPTION(EConvertError, Exception)

TARNWICK_EXCEPTION(EStreamError, Exception)
TARNWICK_EXCEPTION(EFilerError, EStreamError)
TARNWICK_EXCEPTION(EReadError, EFilerError)
TARNWICK_EXCEPTION(EWriteError, EFilerError)
TARNWICK_EXCEPTION(EFileStreamError, EStreamError)
TARNWICK_EXCEPTION(EFCreateError, EFileStreamError)

TARNWICK_EXCEPTION(EZlibError, Exception)
TARNWICK_EXCEPTION(EDecompressionError, EZlibError)

TARNWICK_EXCEPTION(EVariantError, Exception)
TARNWICK_EXCEPTION(EVariantTypeCastError, EVariantError)
TARNWICK_EXCEPTION(EVariantOverflowError, EVariantError)
TARNWICK_EXCEPTION(EVariantArrayCreateError, EVariantError)
TARNWICK_EXCEPTION(EVariantInvalidArgError, EVariantError)
TARNWICK_EXCEPTION(EVariantBadIndexError, EVariantError)
TARNWICK_EXCEPTION(EVariantUnexpectedError, EVariantError)
TARNWICK_EXCEPTION(EVariantInvalidOpError, EVariantError)

TARNWICK_EXCEPTION(EInterpreterError, Exception)

TARNWICK_EXCEPTION(EOleError, Exception)

TARNWICK_EXCEPTION(ESocketConnectionError, Exception)
TARNWICK_EXCEPTION(ESocketError, Exception)

#undef TARNWICK_EXCEPTION

// Raises EStreamError "Out of memory while expanding memory stream": the
// bytes of a stream or of a block read from a peer could not be had.
[[noreturn]] void ThrowStreamOutOfMemory();

// Array element failures carry the status code of the failed operation.
class ESafeArrayError : public Exception {
 public:
  ESafeArrayError(std::string message, int32_t code) : Exception(std::move(message)), code_(code) {}
  // "Unexpected variant or safe array error: $XXXXXXXX" for any other status.
  explicit ESafeArrayError(int32_t code);
  int32_t ErrorCode() const noexcept { return code_; }

 private:
  int32_t code_;
};

class ESafeArrayBoundsError : public ESafeArrayError {
 public:
  ESafeArrayBoundsError();  // "Variant or safe array index out of bounds"
};

class ESafeArrayLockedError : public ESafeArrayError {
 public:
  ESafeArrayLockedError();  // "Variant or safe array is locked"
};

class EOleSysError : public EOleError {
 public:
  EOleSysError(std::string message, int32_t code) : EOleError(std::move(message)), code_(code) {}
  int32_t ErrorCode() const noexcept { return code_; }

 private:
  int32_t code_;
};

class EOleException : public EOleSysError {
 public:
  EOleException(std::string message, int32_t code, std::u16string source, std::u16string help_file)
      : EOleSysError(std::move(message), code), source_(std::move(source)), help_file_(std::move(help_file)) {}
  const std::u16string& Source() const noexcept { return source_; }
  const std::u16string& HelpFile() const noexcept { return help_file_; }

 private:
  std::u16string source_;
  std::u16string help_file_;
};

}  // namespace tarnwick

#endif  // TARNWICK_PROTOCOL_EXCEPTIONS_H_
