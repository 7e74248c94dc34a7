#ifndef TARNWICK_RECEIVER_INFLATER_SELF_TEST_H_
#define TARNWICK_RECEIVER_INFLATER_SELF_TEST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "receiver/inflater.h"

namespace tarnwick {

// A zlib stream in a form at the edge of what the walk (ScanZlibStream)
// calls plain, and its verdict.
struct SelfTestStream {
  std::string name;
  std::vector<uint8_t> bytes;
  bool plain = false;
};

// One stream a side of each edge: an incomplete code that only its present
// codes use (zlib fails at the block's header; a lone one-bit distance code
// is the form it takes), length code 284 with all extra bits set (258 to
// zlib, invalid to others) and one less, a distance one past the start of
// the output and one reaching it, symbol 286 of the fixed code and 285; and
// an ordinary stream longer than a window.
std::vector<SelfTestStream> SelfTestStreams();

// Whether the walk gives every stream its verdict and the back end that
// `make_back_end` makes (a bare deflate inflater) reads each plain one as
// zlib does. The checked inflater hands a back end only what the walk calls
// plain; a library that reads such a stream otherwise is not to be trusted
// with any.
bool SelfTestPasses(const std::function<std::unique_ptr<Inflater>()>& make_back_end);

// SelfTestPasses for back end `kind`, tried once per process; the library
// found at run time may not be the one the walk was written against. zlib
// needs no test.
bool BackEndPassesSelfTest(InflaterKind kind);

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_INFLATER_SELF_TEST_H_
